/*
 * Converts UTF-8 text to QString, and a typed password to a SecretBuffer.
 */
#include "app/qt_text.hpp"

#include <QByteArray>

#include <cstdint>
#include <span>

namespace vellicast::app {

QString to_qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

runtime::SecretBuffer secret_of(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    runtime::SecretBuffer secret(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(utf8.constData()),
                                      static_cast<std::size_t>(utf8.size())));
    // Comes after the buffer is built, because the span it is built from points into these same
    // bytes.
    runtime::secure_wipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
    return secret;
}

}  // namespace vellicast::app
