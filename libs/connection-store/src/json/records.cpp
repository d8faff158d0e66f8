/*
 * Checks parsed JSON values against the types a record expects and words the failures. The scalar
 * readers return the value or a message, while read_struct and read_variant pass values to
 * callbacks of the caller, which do the storing. Reading stops at the first failure, when earlier
 * callbacks may already have run, so the target can be partly filled after an error. The text for
 * what was found comes from unexpected(), which invalid_type and invalid_value share.
 */
#include "json/records.hpp"

#include <fmt/format.h>

#include <map>

namespace connection_store::json {

namespace {

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Keeps a float recognisable as one: 1.0 formats as "1" and gets ".0" added, while 1.5 and 1e+30
// stay as they are. The n in the search set leaves "inf" and "nan" alone.
std::string float_text(double d) {
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string unexpected(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Bool:
            return fmt::format("boolean `{}`", v.boolean);
        case Value::Kind::Unsigned:
            return fmt::format("integer `{}`", v.unsigned_value);
        case Value::Kind::Signed:
            return fmt::format("integer `{}`", v.signed_value);
        case Value::Kind::Float:
            return fmt::format("floating point `{}`", float_text(v.float_value));
        case Value::Kind::String:
            return "string " + quoted(v.text);
        case Value::Kind::Array:
            return "sequence";
        case Value::Kind::Object:
            return "map";
    }
    return {};
}

std::string invalid_type(const Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

std::string invalid_value(const Value& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", unexpected(v), expected);
}

// Two names read "`a` or `b`", three read "one of `a`, `b`, `c`", and a single name stands alone.
std::string unknown_variant(std::string_view got,
                            std::initializer_list<std::string_view> expected) {
    std::string list;
    const std::size_t n = expected.size();
    std::size_t i = 0;
    for (const auto name : expected) {
        if (i > 0) list += n == 2 ? " or " : ", ";
        list += fmt::format("`{}`", name);
        ++i;
    }
    return fmt::format("unknown variant `{}`, expected {}{}", got, n > 2 ? "one of " : "", list);
}

Read<bool> read_bool(const Value& v) {
    if (v.kind != Value::Kind::Bool) return runtime::Err{invalid_type(v, "a boolean")};
    return v.boolean;
}

// A number outside the range, negative ones included, is an invalid value; anything that is not an
// integer, even 1.0, is an invalid type.
Read<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view type_name) {
    if (v.kind == Value::Kind::Unsigned) {
        if (v.unsigned_value > max) return runtime::Err{invalid_value(v, type_name)};
        return v.unsigned_value;
    }
    if (v.kind == Value::Kind::Signed) return runtime::Err{invalid_value(v, type_name)};
    return runtime::Err{invalid_type(v, type_name)};
}

Read<std::string> read_string(const Value& v) {
    if (v.kind != Value::Kind::String) return runtime::Err{invalid_type(v, "a string")};
    return v.text;
}

// A field that is absent and not required is skipped without calling its reader, so the caller's
// target must hold the default beforehand.
Failure read_struct(const Value& v, std::string_view expecting, const std::vector<Field>& fields,
                    KeyRule rule) {
    if (v.kind == Value::Kind::Array) {
        const std::size_t len = v.items.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < len) {
                if (auto f = fields[i].read(v.items[i])) return f;
            } else if (fields[i].required) {
                // The length reported is the index of the first required field without an element.
                // With three required fields and two elements, i is 2 and the text says "invalid
                // length 2".
                return fmt::format("invalid length {}, expected {} with {} elements", i, expecting,
                                   fields.size());
            }
        }
        if (len > fields.size()) {
            return fmt::format("invalid length {}, expected fewer elements in array", len);
        }
        return std::nullopt;
    }
    if (v.kind != Value::Kind::Object) return invalid_type(v, expecting);

    std::vector<bool> seen(fields.size(), false);
    auto index_of = [&](std::string_view key) -> std::size_t {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name == key) return i;
        }
        return fields.size();
    };
    if (rule == KeyRule::LastWins) {
        // The map sorts the keys and keeps a pointer to the last value of a repeated one, so an
        // earlier bad value is not noticed. Its views and pointers refer into v, which outlives
        // it.
        std::map<std::string_view, const Value*> sorted;
        for (const auto& m : v.members) sorted[m.key] = &m.value;
        for (const auto& [key, value] : sorted) {
            const std::size_t i = index_of(key);
            if (i == fields.size()) continue;
            if (auto f = fields[i].read(*value)) return f;
            seen[i] = true;
        }
    } else {
        for (const auto& m : v.members) {
            const std::size_t i = index_of(m.key);
            // Unknown keys are passed over before the duplicate test, so repeating one of them is
            // no error.
            if (i == fields.size()) continue;
            if (seen[i]) return fmt::format("duplicate field `{}`", m.key);
            if (auto f = fields[i].read(m.value)) return f;
            seen[i] = true;
        }
    }
    // This runs after the values are read, so a bad value is reported ahead of a missing field.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i])
            return fmt::format("missing field `{}`", fields[i].name);
    }
    return std::nullopt;
}

Failure read_variant(const Value& v, const VariantReader& r) {
    auto unknown = [&](std::string_view got) {
        std::string list;
        for (std::size_t i = 0; i < r.names.size(); ++i) {
            if (i > 0) list += r.names.size() == 2 ? " or " : ", ";
            list += fmt::format("`{}`", r.names[i]);
        }
        return fmt::format("unknown variant `{}`, expected {}{}", got,
                           r.names.size() > 2 ? "one of " : "", list);
    };
    auto known = [&](std::string_view name) {
        for (const auto n : r.names) {
            if (n == name) return true;
        }
        return false;
    };
    if (v.kind == Value::Kind::String) {
        if (r.unit && r.unit(v.text)) return std::nullopt;
        if (!known(v.text)) return unknown(v.text);
        // The name is known but unit did not accept it, so this variant needs data and cannot be
        // written as a bare string.
        return fmt::format("invalid type: unit variant, expected {}", r.data_kind);
    }
    if (v.kind == Value::Kind::Object) {
        // Repeated keys are kept as separate members, so an object that gives the same variant
        // twice is refused here too.
        if (v.members.size() != 1) return invalid_value(v, "map with a single key");
        const Member& m = v.members.front();
        if (!known(m.key)) return unknown(m.key);
        if (r.with_data) {
            // Two levels of optional: an empty result means the name has no data and the null rule
            // below applies, while a filled one holds the outcome, itself empty on success.
            if (auto result = r.with_data(m.key, m.value)) return *result;
        }
        // A variant without data given in the map form carries null.
        if (m.value.kind != Value::Kind::Null) return invalid_type(m.value, "unit variant");
        r.unit(m.key);
        return std::nullopt;
    }
    return invalid_type(v, "variant identifier");
}

}  // namespace connection_store::json
