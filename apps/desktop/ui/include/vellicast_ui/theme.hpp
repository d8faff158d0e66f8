// Theme: the look of the whole window. Colour roles follow the system's
// appearance (dark or light, light when it cannot be told) and switch together
// while the program runs; a few colours, the fonts and weights are constant.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QString>

#include "vellicast_ui/singleton.hpp"

namespace vellicast_ui {

// The system's colour scheme as far as it is known.
enum class ColorScheme { Unknown, Light, Dark };

// Answers the QML side's questions about colours, fonts, weights and motion from a small shared
// state: one scheme value, one motion flag and two font names. The scheme-dependent colours are
// not stored. Each getter picks its value from the current scheme when it is read, so a single
// darkChanged is enough to make the bindings on them read again. The appearance watcher feeds the
// scheme and the motion flag through their setters, and the fixed colours, the interface font and
// the weights need no signal.
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
    // The system asks for reduced motion: animations are switched off.
    Q_PROPERTY(bool reduced_motion READ reduced_motion NOTIFY reduced_motionChanged)
    Q_PROPERTY(QColor background READ background NOTIFY darkChanged)
    Q_PROPERTY(QColor chrome READ chrome NOTIFY darkChanged)
    Q_PROPERTY(QColor card READ card NOTIFY darkChanged)
    Q_PROPERTY(QColor control READ control NOTIFY darkChanged)
    Q_PROPERTY(QColor hover READ hover NOTIFY darkChanged)
    Q_PROPERTY(QColor selected READ selected NOTIFY darkChanged)
    Q_PROPERTY(QColor line READ line NOTIFY darkChanged)
    Q_PROPERTY(QColor border READ border NOTIFY darkChanged)
    Q_PROPERTY(QColor text READ text NOTIFY darkChanged)
    Q_PROPERTY(QColor text_secondary READ text_secondary NOTIFY darkChanged)
    Q_PROPERTY(QColor text_muted READ text_muted NOTIFY darkChanged)
    Q_PROPERTY(QColor faint READ faint NOTIFY darkChanged)
    Q_PROPERTY(QColor success READ success NOTIFY darkChanged)
    Q_PROPERTY(QColor danger READ danger NOTIFY darkChanged)
    Q_PROPERTY(QColor accent READ accent NOTIFY darkChanged)
    Q_PROPERTY(QColor info READ info NOTIFY darkChanged)
    Q_PROPERTY(QColor scrim READ scrim NOTIFY darkChanged)
    Q_PROPERTY(QColor shadow READ shadow NOTIFY darkChanged)
    Q_PROPERTY(QColor primary READ primary CONSTANT)
    Q_PROPERTY(QColor primary_hover READ primary_hover CONSTANT)
    Q_PROPERTY(QColor on_primary READ on_primary CONSTANT)
    Q_PROPERTY(QColor overlay READ overlay CONSTANT)
    Q_PROPERTY(QColor overlay_text READ overlay_text CONSTANT)
    Q_PROPERTY(QColor overlay_label READ overlay_label CONSTANT)
    Q_PROPERTY(QColor live_background READ live_background CONSTANT)
    Q_PROPERTY(QColor close_hover READ close_hover CONSTANT)
    Q_PROPERTY(QColor close_glyph READ close_glyph CONSTANT)
    Q_PROPERTY(QColor close_pressed READ close_pressed CONSTANT)
    Q_PROPERTY(QString ui_font READ ui_font CONSTANT)
    Q_PROPERTY(QString mono_font READ mono_font WRITE set_mono_font NOTIFY mono_fontChanged)
    Q_PROPERTY(QString icon_font READ icon_font WRITE set_icon_font NOTIFY icon_fontChanged)
    Q_PROPERTY(int medium_weight READ medium_weight CONSTANT)
    Q_PROPERTY(int strong_weight READ strong_weight CONSTANT)
    VELLICAST_UI_APP_OWNED(Theme)

  public:
    // The monospaced family used where a Mac would use Menlo.
    static constexpr const char* kMonoFamily = "DejaVu Sans Mono";

    // The parent has no default value, which leaves the class without a default constructor, so
    // the engine asks create() for the application's object instead of building a second one.
    explicit Theme(QObject* parent);

    // Unknown compares unequal to Dark, so it gives false here and selects the light palette.
    bool dark() const { return scheme_ == ColorScheme::Dark; }
    // Keeps Unknown apart from Light, which dark() cannot do. Going from Unknown to Light changes
    // this value but neither dark() nor any picked colour.
    ColorScheme color_scheme() const { return scheme_; }
    bool reduced_motion() const { return reduced_motion_; }

    // Fed by the appearance watcher (and by tests).
    void set_color_scheme(ColorScheme scheme);
    // Motion has its own signal because it affects no colour; bindings on the palette need not be
    // evaluated again for it.
    void set_reduced_motion(bool reduced);

    // The dark value comes first in every pick() call. Both arguments have the same type, so a
    // swapped pair would still compile. Here Dark gives 0xFF17181B, while Light and Unknown give
    // 0xFFFBFBFA.
    QColor background() const { return pick(0xFF17181Bu, 0xFFFBFBFAu); }
    QColor chrome() const { return pick(0xFF1F2024u, 0xFFF1F1EEu); }
    QColor card() const { return pick(0xFF232428u, 0xFFFFFFFFu); }
    QColor control() const { return pick(0xFF2A2C32u, 0xFFFFFFFFu); }
    QColor hover() const { return pick(0xFF26282Du, 0xFFE8E8E4u); }
    QColor selected() const { return pick(0xFF333547u, 0xFFE2E3F8u); }
    QColor line() const { return pick(0xFF2E3036u, 0xFFE0E0DBu); }
    QColor border() const { return pick(0xFF3D4047u, 0xFFCDCDC7u); }
    QColor text() const { return pick(0xFFECEDF0u, 0xFF1C1D21u); }
    QColor text_secondary() const { return pick(0xFFAEB2BBu, 0xFF4F535Au); }
    QColor text_muted() const { return pick(0xFF868A93u, 0xFF6B6F77u); }
    QColor faint() const { return pick(0xFF6A6E77u, 0xFF9C9F98u); }
    QColor success() const { return pick(0xFF5FBF8Au, 0xFF2E8F5Eu); }
    QColor danger() const { return pick(0xFF9AA0FFu, 0xFF4A50D4u); }
    QColor accent() const { return pick(0xFFE5636Au, 0xFFC9434Bu); }
    QColor info() const { return pick(0xFFD9A441u, 0xFFA9750Fu); }
    // Translucent, with the alpha in the top byte: 0x73 is 115 of 255, about 45 % black in the
    // dark palette, and 0x4D is 77, about 30 %, in the light one.
    QColor scrim() const { return pick(0x73000000u, 0x4D000000u); }
    QColor shadow() const { return pick(0x8C000000u, 0x33000000u); }
    // From here to close_pressed the colours ignore the scheme, which is what lets their
    // properties be CONSTANT. One that starts to use pick() needs NOTIFY darkChanged as well, or
    // its bindings keep the old colour after a switch.
    QColor primary() const { return QColor::fromRgba(0xFF5B62E8u); }
    QColor primary_hover() const { return QColor::fromRgba(0xFF6A71EEu); }
    QColor on_primary() const { return QColor::fromRgba(0xFFFFFFFFu); }
    QColor overlay() const { return QColor::fromRgba(0xB8000000u); }
    QColor overlay_text() const { return QColor::fromRgba(0xFFFFFFFFu); }
    QColor overlay_label() const { return QColor::fromRgba(0xA6FFFFFFu); }
    QColor live_background() const { return QColor::fromRgba(0xFF000000u); }
    QColor close_hover() const { return QColor::fromRgba(0xFFC42B1Cu); }
    QColor close_glyph() const { return QColor::fromRgba(0xFFFFFFFFu); }
    // The same red as close_hover, with alpha 0xE6 (230 of 255, about 90 %), so a little of what
    // lies behind shows through.
    QColor close_pressed() const { return QColor::fromRgba(0xE6C42B1Cu); }

    QString ui_font() const { return QStringLiteral("Inter"); }
    // Empty until set_mono_font() gives it a family; kMonoFamily is not applied by the field's own
    // initialiser.
    QString mono_font() const { return mono_font_; }
    void set_mono_font(const QString& family);
    QString icon_font() const { return icon_font_; }
    void set_icon_font(const QString& family);
    int medium_weight() const { return 500; }
    int strong_weight() const { return 600; }

  signals:
    // Carries no value: bindings call the getters again, so scheme_ must already hold the new
    // scheme when this is emitted.
    void darkChanged();
    void reduced_motionChanged();
    void mono_fontChanged();
    void icon_fontChanged();

  private:
    // fromRgba() keeps the alpha byte, which the QColor constructor taking a QRgb would drop,
    // turning scrim and shadow opaque. For the same reason an opaque colour has to be written with
    // its leading 0xFF.
    QColor pick(QRgb dark_value, QRgb light_value) const {
        return QColor::fromRgba(dark() ? dark_value : light_value);
    }

    // Until a scheme is set the light palette applies.
    ColorScheme scheme_ = ColorScheme::Unknown;
    bool reduced_motion_ = false;
    QString mono_font_;
    QString icon_font_;
};

}  // namespace vellicast_ui
