/*
 * Turns JSON bytes into a Value tree, or into an error text that ends with a line and column.
 * parse() refuses a byte-order mark, then lets nlohmann's SAX parser drive TreeBuilder, whose
 * flags record why a run stopped. On failure parse() reads those flags. A depth stop is located by
 * scanning the bytes again, because it comes with no position, while a syntax error has its
 * message shortened by describe() and its offset turned into text by at_position().
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/value.hpp"

namespace connection_store::json {
namespace {

// Builds the tree from nlohmann's SAX events. Every open container is the
// last element of its parent, so the pointers on the stack stay valid.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
  public:
    Value root;
    bool too_deep = false;
    bool syntax_error = false;
    std::size_t error_position = 0;
    std::string error_text;

    bool null() override { return add(Value{}); }
    bool boolean(bool v) override {
        Value x;
        x.kind = Value::Kind::Bool;
        x.boolean = v;
        return add(std::move(x));
    }
    // Sorts integers by sign, so that Signed holds nothing but negatives; read_unsigned refuses a
    // Signed value without looking at the number. The literal -0 arrives here as 0 and becomes
    // Unsigned.
    bool number_integer(number_integer_t v) override {
        Value x;
        if (v >= 0) {
            x.kind = Value::Kind::Unsigned;
            x.unsigned_value = static_cast<std::uint64_t>(v);
        } else {
            x.kind = Value::Kind::Signed;
            x.signed_value = v;
        }
        return add(std::move(x));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Value x;
        x.kind = Value::Kind::Unsigned;
        x.unsigned_value = v;
        return add(std::move(x));
    }
    // An integer literal too large for 64 bits also ends up here, since nlohmann falls back to a
    // double: 18446744073709551616 becomes a Float, and an integer read then reports a wrong type,
    // not a wrong value.
    bool number_float(number_float_t v, const string_t&) override {
        Value x;
        x.kind = Value::Kind::Float;
        x.float_value = v;
        return add(std::move(x));
    }
    bool string(string_t& v) override {
        Value x;
        x.kind = Value::Kind::String;
        x.text = std::move(v);
        return add(std::move(x));
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Value::Kind::Object); }
    // The null value is a placeholder that the next value event fills through place().
    bool key(string_t& k) override {
        stack_.back()->members.push_back(Member{std::move(k), Value{}});
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Value::Kind::Array); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        syntax_error = true;
        error_position = position;
        error_text = ex.what();
        return false;
    }

  private:
    // Stores v at the current spot of the document and returns its address inside the tree, which
    // open() pushes on the stack. In an object it relies on key() having just appended the member;
    // without that, back() would hit an older member or an empty list.
    Value* place(Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Value* parent = stack_.back();
        if (parent->kind == Value::Kind::Array) {
            parent->items.push_back(std::move(v));
            return &parent->items.back();
        }
        parent->members.back().value = std::move(v);
        return &parent->members.back().value;
    }
    bool add(Value v) {
        place(std::move(v));
        return true;
    }
    bool open(Value::Kind kind) {
        // With 128 containers open, the 129th bracket is refused. Returning false stops nlohmann
        // without a parse_error event, so too_deep is what tells parse() the reason.
        if (stack_.size() >= kMaxDepth) {
            too_deep = true;
            return false;
        }
        Value v;
        v.kind = kind;
        stack_.push_back(place(std::move(v)));
        return true;
    }

    std::vector<Value*> stack_;
};

// Line (from 1) and column (from 1) of the byte at `index`; at the end of the
// input (index == size) the column is the number of bytes on the last line.
std::string at_position(std::span<const std::uint8_t> bytes, std::size_t index) {
    std::size_t line = 1, column = 0;
    const std::size_t stop = std::min(index, bytes.size());
    for (std::size_t i = 0; i < stop; ++i) {
        if (bytes[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    if (index < bytes.size()) ++column;
    return fmt::format("at line {} column {}", line, column);
}

// The byte offset just after the bracket that opens nesting level kMaxDepth+1.
std::size_t too_deep_position(std::span<const std::uint8_t> bytes) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = bytes[i];
        // Brackets inside a string are text and must not change the depth. The escaped flag skips
        // the byte after a backslash, so that \" does not end the string.
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return i;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return bytes.size();
}

// Turns nlohmann's message into a short description without its prefix and
// without the echo of the input ("last read: ..."), which may hold any bytes.
std::string describe(const std::string& what, bool at_eof) {
    std::string msg = what;
    if (const auto c = msg.find(": ");
        msg.starts_with("[json.exception.") && c != std::string::npos) {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: <text>"
        const auto col = msg.find("column ");
        const auto start = col != std::string::npos ? msg.find(": ", col) : c;
        msg = msg.substr(start + 2);
    }
    if (const auto lr = msg.find("; last read: "); lr != std::string::npos) {
        // The search runs from the end because the echoed input may itself contain "; expected ";
        // the parser's own clause comes after the echo.
        const auto ex = msg.rfind("; expected ");
        msg = msg.substr(0, lr) + (ex != std::string::npos && ex > lr ? msg.substr(ex) : "");
    }
    // The order of these tests decides the wording. An input that ends inside an object key
    // mentions both the object and an invalid string, and is reported as an unfinished object.
    if (at_eof) {
        if (msg.find("while parsing object") != std::string::npos)
            return "EOF while parsing an object";
        if (msg.find("while parsing array") != std::string::npos) return "EOF while parsing a list";
        if (msg.find("invalid string") != std::string::npos) return "EOF while parsing a string";
        if (msg.find("while parsing value") != std::string::npos &&
            msg.find("unexpected end of input") != std::string::npos) {
            return "EOF while parsing a value";
        }
    }
    if (msg.starts_with("syntax error while parsing value - ")) {
        msg = msg.substr(std::string_view("syntax error while parsing value - ").size());
    }
    return msg;
}

}  // namespace

runtime::Result<Value, std::string> parse(std::span<const std::uint8_t> bytes) {
    // nlohmann skips a byte-order mark; it is not JSON, so refuse it here.
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        return runtime::Err{fmt::format("expected value {}", at_position(bytes, 0))};
    }
    TreeBuilder builder;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder,
                                       nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception& e) {
        return runtime::Err{
            fmt::format("{} {}", describe(e.what(), false), at_position(bytes, bytes.size()))};
    }
    if (ok && !builder.too_deep && !builder.syntax_error) return std::move(builder.root);
    if (builder.too_deep) {
        return runtime::Err{fmt::format("recursion limit exceeded {}",
                                        at_position(bytes, too_deep_position(bytes)))};
    }
    // nlohmann counts the end of the input as one character read.
    const bool at_eof = builder.error_position > bytes.size();
    // The position counts characters read, including the offending one, so the index is one less:
    // for {"a" 1} nlohmann reports 6, the index is 5, and the text says column 6.
    const std::size_t end = at_eof ? bytes.size() : builder.error_position - 1;
    return runtime::Err{
        fmt::format("{} {}", describe(builder.error_text, at_eof), at_position(bytes, end))};
}

}  // namespace connection_store::json
