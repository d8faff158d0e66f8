#include "keyboard/linux_keys.hpp"

#include <xkbcommon/xkbcommon.h>

#include "keyboard/codes.hpp"

namespace keyboard::linux_keys {

namespace {

// XKB keycodes are evdev codes plus 8.
constexpr std::uint32_t kEvdevOffset = 8;

// Characters whose full upper-case form is more than one character
// (unconditional mappings of the Unicode SpecialCasing table).
bool upper_case_is_longer(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range kRanges[] = {
        {0x00DF, 0x00DF}, {0x0149, 0x0149}, {0x01F0, 0x01F0}, {0x0390, 0x0390}, {0x03B0, 0x03B0},
        {0x0587, 0x0587}, {0x1E96, 0x1E9A}, {0x1F50, 0x1F50}, {0x1F52, 0x1F52}, {0x1F54, 0x1F54},
        {0x1F56, 0x1F56}, {0x1F80, 0x1FAF}, {0x1FB2, 0x1FB4}, {0x1FB6, 0x1FB7}, {0x1FBC, 0x1FBC},
        {0x1FC2, 0x1FC4}, {0x1FC6, 0x1FC7}, {0x1FCC, 0x1FCC}, {0x1FD2, 0x1FD3}, {0x1FD6, 0x1FD7},
        {0x1FE2, 0x1FE4}, {0x1FE6, 0x1FE7}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FF7}, {0x1FFC, 0x1FFC},
        {0xFB00, 0xFB06}, {0xFB13, 0xFB17},
    };
    for (const auto& r : kRanges) {
        if (c >= r.first && c <= r.last) return true;
    }
    return false;
}

}  // namespace

std::unique_ptr<CharacterMap> CharacterMap::compile_us() {
    // Environment names (XKB_DEFAULT_LAYOUT and the like) must not change
    // which layout "unmodified character" refers to.
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (context == nullptr) return nullptr;
    xkb_rule_names names{};
    names.rules = "evdev";
    names.model = "pc105";
    names.layout = "us";
    names.variant = "";
    names.options = "";
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_context_unref(context);  // the keymap keeps what it needs
    if (keymap == nullptr) return nullptr;
    return std::unique_ptr<CharacterMap>(new CharacterMap(keymap));
}

std::shared_ptr<const CharacterMap> CharacterMap::us() {
    static const std::shared_ptr<const CharacterMap> map = compile_us();
    return map;
}

CharacterMap::~CharacterMap() {
    xkb_keymap_unref(keymap_);
}

std::optional<char32_t> CharacterMap::level0_character(std::uint32_t evdev_code) const {
    if (evdev_code > XKB_KEYCODE_MAX - kEvdevOffset) return std::nullopt;
    const xkb_keysym_t* syms = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap_, evdev_code + kEvdevOffset,
                                                       /*layout=*/0, /*level=*/0, &syms);
    if (count < 1 || syms == nullptr) return std::nullopt;
    const std::uint32_t c = xkb_keysym_to_utf32(syms[0]);
    if (c == 0) return std::nullopt;
    return static_cast<char32_t>(c);
}

std::optional<char32_t> usable_character(char32_t c) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xF700 && c <= 0xF8FF) return std::nullopt;
    if (c > 0x10FFFF) return std::nullopt;
    return c;
}

char32_t caps_lock_upper(char32_t c) {
    if (upper_case_is_longer(c)) return c;
    const xkb_keysym_t sym = xkb_utf32_to_keysym(c);
    if (sym == XKB_KEY_NoSymbol) return c;
    const std::uint32_t upper = xkb_keysym_to_utf32(xkb_keysym_to_upper(sym));
    return upper != 0 ? static_cast<char32_t>(upper) : c;
}

std::optional<KeyInput> key_event(const CharacterMap* characters, std::uint32_t evdev_code,
                                  bool down, bool repeat, bool caps_lock) {
    const auto key = codes::key_from_evdev(evdev_code);
    if (!key) return std::nullopt;
    std::optional<char32_t> character;
    if (characters != nullptr) {
        if (auto c = characters->level0_character(evdev_code)) character = usable_character(*c);
    }
    if (character && caps_lock) character = caps_lock_upper(*character);
    return KeyInput{*key, down, repeat, character};
}

}  // namespace keyboard::linux_keys
