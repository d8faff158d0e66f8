/*
 * Turns a named key into the X11 keysym number that RFB key events use, through a single switch
 * that keeps no state. The apple flag picks a different number for some keys, and number is read
 * just for function keys and keypad digits. A combination without a keysym yields nullopt, so
 * callers must test the result before using it.
 */
#include "rfb_protocol/keys.hpp"

namespace rfb_protocol::keys {

std::optional<std::uint32_t> keysym(NamedKey key, std::uint32_t number, bool apple) {
    switch (key) {
        case NamedKey::Shift:
            return 0xFFE1;
        case NamedKey::Control:
            return 0xFFE3;
        case NamedKey::Alt:
            // With apple set, 0xFFE9 moves from Alt to Meta, so this case and the next must change
            // together or both keys could send the same number.
            return apple ? 0xFFE7 : 0xFFE9;
        case NamedKey::Meta:
            return apple ? 0xFFE9 : 0xFFEB;
        case NamedKey::Fn:
            if (apple) return 0xFFED;
            return std::nullopt;
        case NamedKey::CapsLock:
            return 0xFFE5;
        case NamedKey::Enter:
            return 0xFF0D;
        case NamedKey::Tab:
            return 0xFF09;
        case NamedKey::Backspace:
            return 0xFF08;
        case NamedKey::Escape:
            return 0xFF1B;
        case NamedKey::ArrowLeft:
            return 0xFF51;
        case NamedKey::ArrowRight:
            return 0xFF53;
        case NamedKey::ArrowUp:
            return 0xFF52;
        case NamedKey::ArrowDown:
            return 0xFF54;
        case NamedKey::Home:
            return apple ? 0xFF58 : 0xFF50;
        case NamedKey::End:
            return 0xFF57;
        case NamedKey::PageUp:
            return 0xFF55;
        case NamedKey::PageDown:
            return 0xFF56;
        case NamedKey::Insert:
            return apple ? 0xFF6A : 0xFF63;
        case NamedKey::Help:
            return 0xFF6A;
        case NamedKey::Delete:
            return 0xFFFF;
        case NamedKey::ContextMenu:
            return 0xFF67;
        case NamedKey::PrintScreen:
            return 0xFF61;
        case NamedKey::Pause:
            return 0xFF13;
        case NamedKey::NumLock:
            return 0xFF7F;
        case NamedKey::ScrollLock:
            return 0xFF14;
        case NamedKey::IntlBackslash:
            return apple ? 0xA4 : 0xA7;
        case NamedKey::Function:
            // F1 gives 0xFFBE and F24 gives 0xFFD5. Zero has to be refused because it would give
            // 0xFFBD, the number NumpadEqual returns.
            if (number >= 1 && number <= 24) return 0xFFBD + number;
            return std::nullopt;
        case NamedKey::KeypadDigit:
            // The argument is unsigned, so the upper bound is enough: 0 gives 0xFFB0 and 9 gives
            // 0xFFB9.
            if (number <= 9) return 0xFFB0 + number;
            return std::nullopt;
        case NamedKey::NumpadDecimal:
            return 0xFFAE;
        case NamedKey::NumpadMultiply:
            return 0xFFAA;
        case NamedKey::NumpadAdd:
            return 0xFFAB;
        case NamedKey::NumpadSubtract:
            return 0xFFAD;
        case NamedKey::NumpadDivide:
            return 0xFFAF;
        case NamedKey::NumpadEqual:
            return 0xFFBD;
        case NamedKey::NumpadEnter:
            return 0xFF8D;
        case NamedKey::NumpadClear:
            return 0xFF0B;
    }
    // Reached for enumerators without a case and for values outside the enumeration.
    return std::nullopt;
}

}  // namespace rfb_protocol::keys
