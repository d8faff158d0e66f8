#pragma once
// Reading records from a parsed JSON value with exact types, struct-or-array
// forms and the error wording of the record readers ("invalid type: {},
// expected {}", "missing field `{}`", "invalid length {}, expected {}").

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace connection_store::json {

template <class T>
using Read = runtime::Result<T, std::string>;
// A failed read, or none.
using Failure = std::optional<std::string>;

// "integer `1`", "string \"x\"", "map", ... as used in the messages.
std::string unexpected(const Value& v);
std::string invalid_type(const Value& v, std::string_view expected);
std::string invalid_value(const Value& v, std::string_view expected);
std::string unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected);

Read<bool> read_bool(const Value& v);
// An integer from 0 to `max`; `type_name` names it in messages ("u16").
Read<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view type_name);
Read<std::string> read_string(const Value& v);

enum class KeyRule : std::uint8_t {
    LastWins,  // keys read in ascending byte order, a repeated key's last value counts
    Unique,    // keys read in document order, a repeated key is an error
};

struct Field {
    std::string_view name;
    bool required = false;
    std::function<Failure(const Value&)> read;
};

// Reads an object, or an array of the values in field order, into the
// fields. `expecting` names the record ("struct ViewerOptions").
Failure read_struct(const Value& v, std::string_view expecting, const std::vector<Field>& fields,
                    KeyRule rule);

// A variant read from a string ("fit") or from an object with exactly one
// key whose value is the variant's data ({"percent": 150}). `unit` maps a
// name to a variant without data; `with_data` reads one that has data.
struct VariantReader {
    std::vector<std::string_view> names;  // every variant name, for the message
    std::function<bool(std::string_view)> unit;
    std::function<std::optional<Failure>(std::string_view, const Value&)> with_data;
    std::string_view data_kind;  // "newtype variant" or "struct variant"
};
Failure read_variant(const Value& v, const VariantReader& reader);

}  // namespace connection_store::json
