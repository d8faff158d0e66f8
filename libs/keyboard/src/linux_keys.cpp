#include "keyboard/linux_keys.hpp"

#include <xkbcommon/xkbcommon.h>

#include "keyboard/codes.hpp"
#include "viewer_core/key.hpp"

namespace keyboard::linux_keys {

namespace {

// XKB keycodes are evdev codes plus 8.
constexpr std::uint32_t kEvdevOffset = 8;

// The X modifiers by bit, as XKB names them.
constexpr const char* kModifierNames[8] = {
    XKB_MOD_NAME_SHIFT,
    XKB_MOD_NAME_CAPS,
    XKB_MOD_NAME_CTRL,
    "Mod1",
    "Mod2",
    "Mod3",
    "Mod4",
    "Mod5",
};

std::shared_ptr<const Keymap> compile(xkb_context_flags flags, const xkb_rule_names* names) {
    xkb_context* context = xkb_context_new(flags);
    if (context == nullptr) return nullptr;
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_context_unref(context);  // the keymap keeps what it needs
    return Keymap::adopt(keymap);
}

// The keysym itself when it switches the keyboard group; none otherwise.
std::optional<std::uint32_t> group_switch_keysym(std::uint32_t keysym) {
    // ISO_Group_Latch, ISO_Group_Lock, ISO_Next_Group ... ISO_Last_Group_Lock,
    // and the switch held down (ISO_Group_Shift, also named Mode_switch).
    if ((keysym >= XKB_KEY_ISO_Group_Latch && keysym <= XKB_KEY_ISO_Last_Group_Lock) ||
        keysym == XKB_KEY_ISO_Group_Shift)
        return keysym;
    return std::nullopt;
}

}  // namespace

Keymap::Keymap(xkb_keymap* keymap) : keymap_(keymap) {
    for (std::size_t bit = 0; bit < modifier_index_.size(); ++bit)
        modifier_index_[bit] = xkb_keymap_mod_get_index(keymap_, kModifierNames[bit]);
}

Keymap::~Keymap() {
    xkb_keymap_unref(keymap_);
}

std::shared_ptr<const Keymap> Keymap::adopt(xkb_keymap* keymap) {
    if (keymap == nullptr) return nullptr;
    return std::shared_ptr<const Keymap>(new Keymap(keymap));
}

std::shared_ptr<const Keymap> Keymap::from_names(const std::string& layout,
                                                 const std::string& variant,
                                                 const std::string& options) {
    xkb_rule_names names{};
    names.rules = "evdev";
    names.model = "pc105";
    names.layout = layout.c_str();
    names.variant = variant.c_str();
    names.options = options.c_str();
    return compile(XKB_CONTEXT_NO_ENVIRONMENT_NAMES, &names);
}

std::shared_ptr<const Keymap> Keymap::system_default() {
    return compile(XKB_CONTEXT_NO_FLAGS, nullptr);
}

std::uint32_t Keymap::layout_count() const {
    return xkb_keymap_num_layouts(keymap_);
}

std::uint32_t Keymap::keysym(std::uint32_t x_keycode, std::uint32_t x_state) const {
    if (x_keycode < kEvdevOffset || x_keycode > XKB_KEYCODE_MAX) return XKB_KEY_NoSymbol;
    xkb_state* state = xkb_state_new(keymap_);
    if (state == nullptr) return XKB_KEY_NoSymbol;
    xkb_mod_mask_t mods = 0;
    for (std::size_t bit = 0; bit < modifier_index_.size(); ++bit) {
        if ((x_state & (1u << bit)) != 0 && modifier_index_[bit] != XKB_MOD_INVALID)
            mods |= xkb_mod_mask_t{1} << modifier_index_[bit];
    }
    // An event's state holds the effective modifiers and group; which of
    // them are latched or locked changes no lookup.
    const xkb_layout_index_t group = (x_state >> 13) & 0x3;
    xkb_state_update_mask(state, mods, 0, 0, 0, 0, group);
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, x_keycode);
    xkb_state_unref(state);
    return sym;
}

std::optional<char32_t> usable_character(char32_t c) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xF700 && c <= 0xF8FF) return std::nullopt;
    if (c > 0x10FFFF) return std::nullopt;
    return c;
}

std::optional<char32_t> keysym_character(std::uint32_t keysym) {
    if (auto mark = viewer_core::key::dead_key_mark(keysym)) return mark;
    const std::uint32_t c = xkb_keysym_to_utf32(keysym);
    if (c == 0) return std::nullopt;
    return usable_character(static_cast<char32_t>(c));
}

std::optional<KeyInput> key_event(const Keymap* keymap, std::uint32_t evdev_code,
                                  std::uint32_t x_state, bool down, bool repeat) {
    using viewer_core::key::Key;
    const auto key = codes::key_from_evdev(evdev_code);
    if (!key) return std::nullopt;
    const bool known = keymap != nullptr && evdev_code <= XKB_KEYCODE_MAX - kEvdevOffset;
    const std::uint32_t sym =
        known ? keymap->keysym(evdev_code + kEvdevOffset, x_state) : XKB_KEY_NoSymbol;
    KeyInput input{*key, down, repeat, std::nullopt};
    // A key the layout makes its group switch at this state (Caps Lock
    // under a Caps Lock toggle too) is that switch, pressed and let go.
    input.group_switch = group_switch_keysym(sym);
    if (input.group_switch) return input;
    if (*key == Key::CapsLock) {
        // The lock, not the key. A press that finds the lock off switches it
        // on; one that finds it on switches it off (X lets go of the lock
        // only when the key comes up, so the release still finds it on, and
        // tells nothing).
        if (!down) return std::nullopt;
        return KeyInput{*key, (x_state & kLockMask) == 0, false, std::nullopt};
    }
    if (!known) return input;
    input.alt_graph = sym == XKB_KEY_ISO_Level3_Shift;
    input.character = keysym_character(sym);
    return input;
}

}  // namespace keyboard::linux_keys
