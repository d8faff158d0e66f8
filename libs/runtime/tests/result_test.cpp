/*
 * Checks the value-or-error type, the wiped buffer for secrets and the random sources, each on its
 * own and without a runtime. Three small helpers feed the Result tests: parse turns text into a
 * number or one of two errors, and twice and check call it through the propagation macros, so an
 * error from parse has to come out of them unchanged. The remaining tests build their objects in
 * place and share no state.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/random.hpp"
#include "runtime/result.hpp"
#include "runtime/secret.hpp"

using runtime::Err;
using runtime::Result;

namespace {

enum class ParseError { Empty, NotANumber };

Result<int, ParseError> parse(const std::string& s) {
    if (s.empty()) return Err{ParseError::Empty};
    if (s[0] < '0' || s[0] > '9') return Err{ParseError::NotANumber};
    return std::stoi(s);
}

Result<int, ParseError> twice(const std::string& s) {
    // On an error the macro returns it from twice at once; otherwise v gets the value, so "21"
    // gives 21 and then 42.
    VC_TRY_ASSIGN(int v, parse(s));
    return v * 2;
}

Result<void, ParseError> check(const std::string& s) {
    // Only success or failure counts here; the parsed number is dropped and {} stands for success
    // without a value.
    VC_TRY(parse(s));
    return {};
}

}  // namespace

TEST(Result, CarriesValueOrError) {
    auto ok = parse("42");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 42);
    auto bad = parse("x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), ParseError::NotANumber);
    EXPECT_EQ(bad.value_or(7), 7);
}

TEST(Result, TryMacrosPropagateTheError) {
    EXPECT_EQ(*twice("21"), 42);
    EXPECT_EQ(twice("").error(), ParseError::Empty);
    EXPECT_TRUE(check("1").is_ok());
    EXPECT_EQ(check("z").error(), ParseError::NotANumber);
}

TEST(Result, SameValueAndErrorTypeStayDistinct) {
    Result<int, int> ok = 3;
    // Err marks the side, so an error 3 and a value 3 stay apart though both are int.
    Result<int, int> bad = Err{3};
    EXPECT_TRUE(ok.is_ok());
    EXPECT_TRUE(bad.is_err());
    EXPECT_NE(ok, bad);
}

TEST(Result, HoldsMoveOnlyValues) {
    Result<std::unique_ptr<int>, ParseError> r = std::make_unique<int>(5);
    auto p = std::move(r).value();
    EXPECT_EQ(*p, 5);
}

TEST(Result, MapErrorConvertsOnlyFailures) {
    auto mapped = parse("x").map_error([](ParseError) { return std::string("bad"); });
    EXPECT_EQ(mapped.error(), "bad");
    auto kept = parse("9").map_error([](ParseError) { return std::string("bad"); });
    EXPECT_EQ(*kept, 9);
}

TEST(SecretBuffer, WipesOnClearAndMovesOwnership) {
    auto secret = runtime::SecretBuffer::from_text("hunter2");
    EXPECT_EQ(secret.view(), "hunter2");
    runtime::SecretBuffer moved = std::move(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(moved.view(), "hunter2");
    auto copy = moved.clone();
    EXPECT_TRUE(copy == moved);
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_FALSE(copy == moved);
}

TEST(SecretBuffer, ConstantTimeEqualityComparesLengthsAndBytes) {
    const std::uint8_t a[] = {1, 2, 3};
    const std::uint8_t b[] = {1, 2, 4};
    EXPECT_TRUE(runtime::constant_time_equal(a, a));
    EXPECT_FALSE(runtime::constant_time_equal(a, b));
    EXPECT_FALSE(runtime::constant_time_equal(std::span(a, 2), a));
}

TEST(RandomSource, SeededSourceIsDeterministicAndOsSourceFills) {
    runtime::SeededRandom one(7), two(7);
    EXPECT_EQ(*one.next_u64(), *two.next_u64());
    std::uint8_t big[600] = {};
    ASSERT_TRUE(runtime::os_random().fill(big));
    int nonzero = 0;
    for (auto b : big) nonzero += b != 0;
    // A random byte is zero once in 256, about 2 in 600, so the bound is loose, yet a fill that
    // stopped after 256 bytes would miss it.
    EXPECT_GT(nonzero, 500);
    runtime::FailingRandom failing;
    EXPECT_EQ(failing.next_u64().error(), runtime::RandomError::Unavailable);
}
