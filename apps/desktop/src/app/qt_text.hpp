// Texts between the application's std::string world and the UI's QString.
#pragma once

#include <QString>

#include <string_view>

#include "runtime/secret.hpp"

namespace vellicast::app {

// UTF-8 text as the UI's string.
QString to_qstring(std::string_view text);

// A password typed into the UI, moved into a buffer that wipes itself; the
// UTF-8 copy made on the way is wiped too.
runtime::SecretBuffer secret_of(const QString& text);

}  // namespace vellicast::app
