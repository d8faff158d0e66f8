/*
 * Keeps a copy of the X server's keymap for the core keyboard and renews it on demand. After open,
 * the caller passes X events to handle_event, which only marks the copy as stale; the next call of
 * keymap reads it again. The connection is borrowed and never closed here, so it must outlive the
 * object.
 */
#include "keyboard/linux_x11.hpp"

// xcb's XKB header names a member `explicit`, a C++ keyword.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>

namespace keyboard::linux_keys {

namespace {

constexpr std::uint16_t kKeymapEvents =
    XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;

}  // namespace

X11Keyboard::X11Keyboard(xcb_connection_t* connection, xkb_context* context, std::int32_t device,
                         std::uint8_t first_event)
    : connection_(connection), context_(context), device_(device), first_event_(first_event) {}

X11Keyboard::~X11Keyboard() {
    keymap_.reset();
    xkb_context_unref(context_);
}

std::unique_ptr<X11Keyboard> X11Keyboard::open(xcb_connection_t* connection) {
    if (connection == nullptr || xcb_connection_has_error(connection) != 0) return nullptr;
    std::uint8_t first_event = 0;
    if (xkb_x11_setup_xkb_extension(
            connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &first_event, nullptr) != 1)
        return nullptr;
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
    if (device < 0) return nullptr;
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (context == nullptr) return nullptr;
    std::unique_ptr<X11Keyboard> keyboard(
        new X11Keyboard(connection, context, device, first_event));
    // Only these bits change: what else the connection selected stays.
    xcb_xkb_select_events(connection, static_cast<xcb_xkb_device_spec_t>(device), kKeymapEvents, 0,
                          kKeymapEvents, 0, 0, nullptr);
    // Events are selected before this first load, so a change made in between is still announced.
    // If the load fails, the destructor releases the context.
    keyboard->keymap_ = keyboard->load();
    if (!keyboard->keymap_) return nullptr;
    keyboard->loads_ = 1;
    xcb_flush(connection);
    return keyboard;
}

std::shared_ptr<const Keymap> X11Keyboard::load() const {
    return Keymap::adopt(xkb_x11_keymap_new_from_device(context_, connection_, device_,
                                                        XKB_KEYMAP_COMPILE_NO_FLAGS));
}

bool X11Keyboard::handle_event(const xcb_generic_event_t* event) {
    // The mask removes the bit that marks events sent by another client. All XKB events share this
    // one number, so the kind is checked next.
    if (event == nullptr || (event->response_type & 0x7F) != first_event_) return false;
    // Every XKB event starts like this one: its kind, then the device.
    const auto* any = reinterpret_cast<const xcb_xkb_new_keyboard_notify_event_t*>(event);
    if (any->xkbType != XCB_XKB_NEW_KEYBOARD_NOTIFY && any->xkbType != XCB_XKB_MAP_NOTIFY)
        return false;
    if (any->deviceID != device_) return false;
    stale_ = true;
    return true;
}

std::shared_ptr<const Keymap> X11Keyboard::keymap() {
    if (stale_) {
        // A burst of changes (setxkbmap sends several) is read once.
        stale_ = false;
        // If reading fails, the previous keymap stays in use; loads_ counts only successful reads.
        // Callers still holding the old keymap keep it alive through their shared pointer.
        if (auto fresh = load()) {
            keymap_ = std::move(fresh);
            ++loads_;
        }
    }
    return keymap_;
}

}  // namespace keyboard::linux_keys
