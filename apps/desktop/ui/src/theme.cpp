/*
 * Holds the look settings of the UI and signals when one changes; each setter returns silently on
 * an unchanged value except the colour scheme, which signals a change of dark().
 */
#include "vellicast_ui/theme.hpp"

namespace vellicast_ui {

Theme::Theme(QObject* parent)
    : QObject(parent),
      mono_font_(QString::fromLatin1(kMonoFamily)),
      icon_font_(QStringLiteral("Segoe MDL2 Assets")) {}

void Theme::set_color_scheme(ColorScheme scheme) {
    // Read before the store, so a new scheme that leaves dark() the same emits nothing.
    const bool was_dark = dark();
    scheme_ = scheme;
    if (dark() != was_dark) {
        emit darkChanged();
    }
}

void Theme::set_reduced_motion(bool reduced) {
    if (reduced_motion_ == reduced) return;
    reduced_motion_ = reduced;
    emit reduced_motionChanged();
}

void Theme::set_mono_font(const QString& family) {
    if (mono_font_ == family) return;
    mono_font_ = family;
    emit mono_fontChanged();
}

void Theme::set_icon_font(const QString& family) {
    if (icon_font_ == family) return;
    icon_font_ = family;
    emit icon_fontChanged();
}

}  // namespace vellicast_ui
