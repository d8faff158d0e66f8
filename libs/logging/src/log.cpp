/*
 * Turns field values, messages and span chains into text whose control characters are escaped, so
 * that an event stays on one line. The render functions and raw_field() produce finished values,
 * and a Span stores its whole chain as one string when it is made, so that later events only copy
 * text.
 */
#include "logging/log.hpp"

#include <fmt/format.h>

#include <cmath>

#include "pipeline.hpp"

namespace logging {

std::string_view to_string(Level level) noexcept {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    return "INFO";
}

namespace detail {

namespace {

void append_escaped(std::string& out, std::string_view text, bool quoting) {
    for (const char c : text) {
        // A plain char may be signed; without the cast, UTF-8 bytes from 0x80 up could compare
        // below 0x20 and be escaped.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += quoting ? "\\\\" : "\\";
                break;
            case '"':
                out += quoting ? "\\\"" : "\"";
                break;
            default:
                if (u < 0x20 || u == 0x7f)
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", u);
                else
                    out += c;
        }
    }
}

}  // namespace

std::string render_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    append_escaped(out, text, true);
    out += '"';
    return out;
}

std::string escape_message(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

std::string render_signed(long long value) {
    return fmt::format("{}", value);
}
std::string render_unsigned(unsigned long long value) {
    return fmt::format("{}", value);
}
std::string render_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return fmt::format("{}", value);
}

}  // namespace detail

// The value gets no quotes, but its control characters are still escaped.
Field raw_field(std::string_view key, std::string rendered) {
    return Field(key, detail::escape_message(rendered));
}

// Not changed after the Span constructor has filled it, so spans on several threads can share one
// node.
struct Span::Node {
    std::shared_ptr<const Node> parent;
    std::string text;  // the whole chain, rendered once
};

Span::Span(std::shared_ptr<const Node> parent, std::string_view name,
           std::initializer_list<Field> fields) {
    auto node = std::make_shared<Node>();
    // The parent's text is copied in front: "session{id=3}" with the child "connect" gives
    // "session{id=3}:connect".
    if (parent) {
        node->text = parent->text;
        node->text += ':';
    }
    node->text += detail::escape_message(name);
    if (fields.size() != 0) {
        node->text += '{';
        bool first = true;
        for (const auto& f : fields) {
            if (!first) node->text += ' ';
            first = false;
            node->text += f.key();
            node->text += '=';
            node->text += f.value();
        }
        node->text += '}';
    }
    node->parent = std::move(parent);
    node_ = std::move(node);
}

const std::string& Span::text() const noexcept {
    // A reference is returned, so a span without a node needs an empty string that outlives the
    // call.
    static const std::string none;
    return node_ ? node_->text : none;
}

}  // namespace logging
