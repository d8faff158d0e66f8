// The typefaces the program carries in its resources: Inter in the three faces
// the UI uses (400, 500, 600) and the monospaced family. They are registered
// with the font database before the window is created; a face that cannot be
// registered is a start-up error that the application reports.
#pragma once

#include <QString>

#include "runtime/result.hpp"

namespace vellicast_ui {

struct FontError {
    QString resource;  // the resource that could not be registered
    QString message() const;
};

runtime::Result<void, FontError> register_fonts();

}  // namespace vellicast_ui
