/*
 * Checks the numeric key codes and the key names against each other: a table pins chosen codes to
 * their keys and names, and a sweep over the codes below kKeyCount looks for repeated names.
 */
#include "viewer_core/key.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace viewer_core::key {
namespace {

TEST(Key, CodesAndNames) {
    struct Case {
        std::uint8_t code;
        Key key;
        const char* name;
    };
    // Pins both ends of several runs, so a key added or dropped inside one shows up: KeyA at 19
    // and KeyZ at 44 leave room for exactly 26 letters.
    const Case cases[] = {
        {0, Key::Backquote, "Backquote"},
        {5, Key::Digit0, "Digit0"},
        {14, Key::Digit9, "Digit9"},
        {16, Key::IntlBackslash, "IntlBackslash"},
        {19, Key::KeyA, "KeyA"},
        {44, Key::KeyZ, "KeyZ"},
        {49, Key::Slash, "Slash"},
        {50, Key::AltLeft, "AltLeft"},
        {63, Key::Tab, "Tab"},
        {64, Key::Convert, "Convert"},
        {69, Key::Delete, "Delete"},
        {80, Key::NumLock, "NumLock"},
        {81, Key::Numpad0, "Numpad0"},
        {99, Key::NumpadSubtract, "NumpadSubtract"},
        {100, Key::Escape, "Escape"},
        {101, Key::F1, "F1"},
        {124, Key::F24, "F24"},
        {125, Key::Fn, "Fn"},
        {128, Key::Pause, "Pause"},
        {129, Key::AudioVolumeDown, "AudioVolumeDown"},
        {149, Key::WakeUp, "WakeUp"},
    };
    for (const auto& c : cases) {
        // The cast makes a failure print the code as a number; a std::uint8_t would stream as a
        // character.
        EXPECT_EQ(key_from_code(c.code), c.key) << int(c.code);
        EXPECT_EQ(name(c.key), c.name);
    }
    // 149 is the last code with a key, so 150 is the first one refused.
    EXPECT_EQ(key_from_code(150), std::nullopt);
    EXPECT_EQ(key_from_code(255), std::nullopt);
}

TEST(Key, NamesAreDistinct) {
    std::set<std::string> names;
    for (unsigned c = 0; c < kKeyCount; ++c) {
        // The dereference requires a key for every code below kKeyCount, without gaps.
        names.insert(std::string(name(*key_from_code(static_cast<std::uint8_t>(c)))));
    }
    // The set drops duplicates, so two keys sharing a name leave it smaller than kKeyCount.
    EXPECT_EQ(names.size(), kKeyCount);
}

}  // namespace
}  // namespace viewer_core::key
