// Grabbed keys: translation, the press table and the start of a grab.

#include "logging/log.hpp"

#include "platform/linux_keys.hpp"

#include <QKeyEvent>

namespace vellicast::platform::linux_keys {

namespace {

constexpr std::string_view kTarget = "vellicast::platform::linux_keys";
// X keycodes are evdev codes plus 8.
constexpr quint32 kEvdevOffset = 8;

}  // namespace

// The X11 keymap is asked for again on every call. The fallback is built once, at the first call
// that finds no X11 keymap, and shared from then on.
std::shared_ptr<const keyboard::linux_keys::Keymap> current_keymap() {
    if (auto keymap = keyboard::linux_app::x11_keymap()) return keymap;
    static const std::shared_ptr<const keyboard::linux_keys::Keymap> fallback =
        keyboard::linux_keys::Keymap::system_default();
    return fallback;
}

bool SessionKeys::take_key(keyboard::linux_app::KeyEventKind kind, const QKeyEvent& event) {
    using keyboard::linux_app::KeyEventKind;
    // Every path out of here returns true, so the key is consumed even when nothing is sent for
    // it.
    if (kind == KeyEventKind::FlagsChanged) return true;  // modifiers come as keys here
    const quint32 scan = event.nativeScanCode();
    // The check also keeps the unsigned subtraction below from wrapping. A scan code of 38 becomes
    // evdev code 30.
    if (scan < kEvdevOffset) return true;  // no physical key: nothing to send
    const bool down = kind == KeyEventKind::KeyDown;
    const std::shared_ptr<const keyboard::linux_keys::Keymap> keymap =
        keymap_ ? keymap_() : nullptr;
    auto key =
        keyboard::linux_keys::key_event(keymap.get(), scan - kEvdevOffset, event.nativeModifiers(),
                                        down, down && event.isAutoRepeat());
    if (key) take(*key);
    return true;
}

void SessionKeys::take(const viewer_core::input::KeyInput& key) {
    // CapsLock skips the press table, so neither the repeat rule nor the release rule below
    // touches it.
    if (key.key == Key::CapsLock && !key.group_switch) {
        // Its down flag is the lock's state, not the key's: nothing is held.
        send(key);
        return;
    }
    Entry& entry = table_[static_cast<std::size_t>(key.key)];
    if (key.down) {
        viewer_core::input::KeyInput press = key;
        // Must be worked out before the entry is overwritten: a press that finds its entry still
        // pressed is a repeat, even if the event did not say so.
        press.repeat = key.repeat || entry.pressed;
        entry = Entry{key.character, key.alt_graph, key.group_switch, true};
        send(press);
        return;
    }
    // The release carries what the press carried.
    viewer_core::input::KeyInput release = key;
    release.repeat = false;
    // A release with no recorded press goes out with its own character and modifiers. Otherwise
    // the press's values win, since the layout or modifiers may have changed while the key was
    // down.
    if (entry.pressed) {
        release.character = entry.character;
        release.alt_graph = entry.alt_graph;
        release.group_switch = entry.group_switch;
    }
    // With the entry cleared, a later `release` for the same key finds nothing pressed and sends
    // no second one.
    entry = Entry{};
    send(release);
}

bool SessionKeys::release(Key key) {
    Entry& entry = table_[static_cast<std::size_t>(key)];
    if (!entry.pressed) {
        entry = Entry{};
        return false;
    }
    viewer_core::input::KeyInput release{key, false, false, entry.character};
    release.alt_graph = entry.alt_graph;
    release.group_switch = entry.group_switch;
    entry = Entry{};
    send(release);
    return true;
}

void SessionKeys::send(const viewer_core::input::KeyInput& key) {
    // Without a connection the key is dropped here, after the table was updated, so `pressed` and
    // `release` still follow the keys.
    if (!connection_) return;
    auto sent = connection_->send(key);
    // A session that is not connected is passed over silently; any other refusal is logged and the
    // key is lost.
    if (sent.is_err() && sent.error() != viewer_core::input::InputError::NotConnected) {
        logging::warn(kTarget, "the session did not take an input event",
                      logging::field("error", viewer_core::input::name(sent.error())));
    }
}

std::shared_ptr<SessionKeys> KeyboardGrab::start(viewer_core::input::InputSender connection) {
    auto keys = std::make_shared<SessionKeys>(std::move(connection));
    keyboard::linux_app::set_grab_target(keys);
    keyboard::linux_app::set_global_hotkeys_disabled(true);
    // Read the X server's keymap now rather than at the first key.
    current_keymap();
    return keys;
}

std::shared_ptr<SessionKeys> KeyboardGrab::start_dropping() {
    auto keys = std::make_shared<SessionKeys>(std::nullopt);
    keyboard::linux_app::set_grab_target(keys);
    return keys;
}

void KeyboardGrab::end() {
    keyboard::linux_app::set_grab_target(nullptr);
    keyboard::linux_app::set_global_hotkeys_disabled(false);
}

}  // namespace vellicast::platform::linux_keys
