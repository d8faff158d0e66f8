#pragma once
// A parsed JSON document as the record readers see it: objects keep their
// members in document order with repeated keys kept, so that each reader can
// apply its own rule (last value wins, or a repeated key is an error).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace connection_store::json {

struct Member;

struct Value {
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;  // negative integers only
    double float_value = 0;
    std::string text;
    std::vector<Value> items;
    std::vector<Member> members;

    bool is_object() const noexcept { return kind == Kind::Object; }
};

struct Member {
    std::string key;
    Value value;
};

// Nesting deeper than this is refused (as a syntax error).
inline constexpr std::size_t kMaxDepth = 128;

// Parses exactly one JSON value (white space may follow). The error reads
// "<what> at line <l> column <c>".
runtime::Result<Value, std::string> parse(std::span<const std::uint8_t> bytes);

}  // namespace connection_store::json
