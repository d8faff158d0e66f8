/*
 * Registers the embedded font files with the application and makes a missing Menlo resolve to the
 * theme's monospaced family.
 */
#include "vellicast_ui/fonts.hpp"

#include <QFont>
#include <QFontDatabase>

#include "vellicast_ui/theme.hpp"

namespace vellicast_ui {

namespace {

constexpr const char* kFaces[] = {
    ":/vellicast/fonts/Inter-Regular.otf",
    ":/vellicast/fonts/Inter-Medium.otf",
    ":/vellicast/fonts/Inter-SemiBold.otf",
    ":/vellicast/fonts/DejaVuSansMono.ttf",
};

}  // namespace

QString FontError::message() const {
    return QStringLiteral("the font %1 could not be registered").arg(resource);
}

// Stops at the first file Qt refuses, for which addApplicationFont returns -1, and names it in the
// error. Faces registered before it stay registered, and the substitution is then not made.
runtime::Result<void, FontError> register_fonts() {
    for (const char* face : kFaces) {
        const QString path = QString::fromLatin1(face);
        if (QFontDatabase::addApplicationFont(path) < 0) {
            return runtime::Err{FontError{path}};
        }
    }
    // Where a text still names the Mac's monospaced family, draw ours.
    QFont::insertSubstitution(QStringLiteral("Menlo"), QString::fromLatin1(Theme::kMonoFamily));
    return runtime::Ok();
}

}  // namespace vellicast_ui
