#include "keyboard/linux_keys.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

namespace keyboard::linux_keys {
namespace {

using viewer_core::key::Key;

TEST(UsableCharacter, ControlAndFunctionKeyRangesGiveNone) {
    struct Case {
        char32_t c;
        bool usable;
    };
    const Case cases[] = {
        {U' ', true},    {U'a', true},    {U'~', true},    {0x1F, false},   {0x0D, false},
        {0x7F, false},   {0x80, true},    {0xD800, false}, {0xDFFF, false}, {0xF6FF, true},
        {0xF700, false}, {0xF8FF, false}, {0xF900, true},  {0x1F600, true}, {0x110000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usable_character(c.c).has_value(), c.usable) << std::hex << std::uint32_t(c.c);
    }
}

TEST(CapsLockUpper, OnlyOneCharacterForms) {
    struct Case {
        char32_t in, out;
    };
    const Case cases[] = {
        {U'a', U'A'},           {U'z', U'Z'}, {U'A', U'A'},
        {U'1', U'1'},           {U';', U';'}, {U'\u00e9', U'\u00c9'},  // é -> É
        {U'\u00df', U'\u00df'},                                        // ß: upper case is "SS"
        {U'\ufb01', U'\ufb01'},                                        // the fi ligature: "FI"
        {U'\u0149', U'\u0149'},                                        // ŉ: "ʼN"
        {U'\u03b1', U'\u0391'},                                        // α -> Α
        {U'\u0436', U'\u0416'},                                        // ж -> Ж
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::uint32_t(caps_lock_upper(c.in)), std::uint32_t(c.out))
            << std::hex << std::uint32_t(c.in);
    }
}

class UsKeymap : public ::testing::Test {
  protected:
    void SetUp() override {
        map_ = CharacterMap::us();
        ASSERT_NE(map_, nullptr) << "the system's XKB data (xkb-data) did not compile";
    }
    std::shared_ptr<const CharacterMap> map_;
};

TEST_F(UsKeymap, LevelZeroCharacters) {
    struct Case {
        std::uint32_t code;
        std::optional<char32_t> c;
    };
    const Case cases[] = {
        {KEY_A, U'a'},
        {KEY_Z, U'z'},
        {KEY_1, U'1'},
        {KEY_GRAVE, U'`'},
        {KEY_SLASH, U'/'},
        {KEY_SPACE, U' '},
        {KEY_102ND, U'<'},
        {KEY_LEFT, std::nullopt},
        {KEY_LEFTSHIFT, std::nullopt},
        {KEY_F1, std::nullopt},
        {KEY_ENTER, U'\r'},
        {KEY_RESERVED, std::nullopt},
        {0xFFFFFFFFu, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(map_->level0_character(c.code), c.c) << c.code;
}

TEST_F(UsKeymap, KeyEvents) {
    struct Case {
        std::uint32_t code;
        bool caps;
        Key key;
        std::optional<char32_t> c;
    };
    const Case cases[] = {
        {KEY_A, false, Key::KeyA, U'a'},
        {KEY_A, true, Key::KeyA, U'A'},
        {KEY_1, true, Key::Digit1, U'1'},
        {KEY_SEMICOLON, false, Key::Semicolon, U';'},
        {KEY_LEFT, false, Key::ArrowLeft, std::nullopt},  // no character for arrows
        {KEY_ENTER, false, Key::Enter, std::nullopt},     // a control character
        {KEY_BACKSPACE, true, Key::Backspace, std::nullopt},
        {KEY_ESC, false, Key::Escape, std::nullopt},
        {KEY_TAB, false, Key::Tab, std::nullopt},
        {KEY_DELETE, false, Key::Delete, std::nullopt},
        {KEY_LEFTSHIFT, false, Key::ShiftLeft, std::nullopt},
        {KEY_CAPSLOCK, true, Key::CapsLock, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto down = key_event(map_.get(), c.code, true, false, c.caps);
        ASSERT_TRUE(down.has_value()) << c.code;
        EXPECT_EQ(*down, (KeyInput{c.key, true, false, c.c})) << c.code;
    }
    const auto repeat = key_event(map_.get(), KEY_B, true, true, false);
    EXPECT_EQ(repeat, (KeyInput{Key::KeyB, true, true, U'b'}));
    const auto up = key_event(map_.get(), KEY_B, false, false, false);
    EXPECT_EQ(up, (KeyInput{Key::KeyB, false, false, U'b'}));
}

TEST(KeyEvent, UnknownCodesAndMissingMap) {
    EXPECT_EQ(key_event(nullptr, KEY_KATAKANA, true, false, false), std::nullopt);
    EXPECT_EQ(key_event(nullptr, 0, true, false, false), std::nullopt);
    EXPECT_EQ(key_event(nullptr, KEY_A, true, false, true),
              (KeyInput{Key::KeyA, true, false, std::nullopt}));
}

}  // namespace
}  // namespace keyboard::linux_keys
