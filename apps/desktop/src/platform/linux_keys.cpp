// Grabbed keys: translation, the press table and the start of a grab.

// The logging facade before any Qt header: Qt defines `emit` as a macro.
#include "logging/log.hpp"

#include "platform/linux_keys.hpp"

#include <QKeyEvent>

#include "keyboard/linux_keys.hpp"

namespace vellicast::platform::linux_keys {

namespace {

constexpr std::string_view kTarget = "vellicast::platform::linux_keys";
// The X server's Lock modifier bit in the state of a key event.
constexpr quint32 kX11LockMask = 0x02;
// X keycodes are evdev codes plus 8.
constexpr quint32 kEvdevOffset = 8;

}  // namespace

bool caps_lock_on(const QKeyEvent& event) {
    return (event.nativeModifiers() & kX11LockMask) != 0;
}

bool SessionKeys::take_key(keyboard::linux_app::KeyEventKind kind, const QKeyEvent& event) {
    using keyboard::linux_app::KeyEventKind;
    if (kind == KeyEventKind::FlagsChanged) return true;  // modifiers come as keys here
    const quint32 scan = event.nativeScanCode();
    if (scan < kEvdevOffset) return true;  // no physical key: nothing to send
    const bool down = kind == KeyEventKind::KeyDown;
    static const std::shared_ptr<const keyboard::linux_keys::CharacterMap> characters =
        keyboard::linux_keys::CharacterMap::us();
    auto key = keyboard::linux_keys::key_event(characters.get(), scan - kEvdevOffset, down,
                                               down && event.isAutoRepeat(), caps_lock_on(event));
    if (key) take(*key);
    return true;
}

void SessionKeys::take(const viewer_core::input::KeyInput& key) {
    Entry& entry = table_[static_cast<std::size_t>(key.key)];
    if (key.down) {
        entry.character = key.character;
        entry.pressed = true;
        send(key);
        return;
    }
    // The release carries what the press carried.
    viewer_core::input::KeyInput release = key;
    release.repeat = false;
    release.character = entry.pressed ? entry.character : key.character;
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
    entry = Entry{};
    send(release);
    return true;
}

void SessionKeys::send(const viewer_core::input::KeyInput& key) {
    auto sent = connection_.send(key);
    if (sent.is_err() && sent.error() != viewer_core::input::InputError::NotConnected) {
        logging::warn(kTarget, "the session did not take an input event",
                      logging::field("error", viewer_core::input::name(sent.error())));
    }
}

std::shared_ptr<SessionKeys> KeyboardGrab::start(viewer_core::input::InputSender connection) {
    auto keys = std::make_shared<SessionKeys>(std::move(connection));
    keyboard::linux_app::set_grab_target(keys);
    keyboard::linux_app::set_global_hotkeys_disabled(true);
    return keys;
}

void KeyboardGrab::end() {
    keyboard::linux_app::set_grab_target(nullptr);
    keyboard::linux_app::set_global_hotkeys_disabled(false);
}

}  // namespace vellicast::platform::linux_keys
