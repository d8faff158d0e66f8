// One-colour vector glyphs (SVG path data) rasterised with antialiasing at
// the window's device pixel ratio, so that they look the same on every scene
// graph back end and at every scale. Glyphs meant to have crisp lines
// (`crisp`) get whole-device-pixel strokes on the device pixel grid; the
// raster itself is always placed on that grid.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QImage>
#include <QMetaObject>
#include <QPainterPath>
#include <QQuickItem>
#include <QString>
#include <QStringView>

#include <optional>

namespace vellicast_ui {

// SVG path data, every command in its absolute and relative form; nothing
// for text that is not path data.
std::optional<QPainterPath> parse_svg_path(QStringView data);

struct GlyphSpec {
    QString path;                // filled subpaths (non-zero winding)
    QString outline;             // stroked subpaths
    double outline_width = 1.5;  // in units of the box
    double box = 16;             // side of the square the coordinates are written in
    bool rounded = true;         // round caps and joins; else flat caps and mitred joins
    // Strokes a whole number of device pixels wide (at least one), and the
    // lines of horizontal and vertical segments centred on device pixels.
    bool crisp = false;
    QColor tint = Qt::black;
};

// The glyph drawn into `size` logical pixels at `dpr`: an image of the size
// rounded up to whole device pixels, transparent where nothing is drawn.
// A null image for an empty size; unreadable path data draws nothing.
QImage render_glyph(const GlyphSpec& spec, QSizeF size, qreal dpr);

// The item that shows a glyph: a GlyphSpec's members as properties, the glyph
// scaled into the item's square.
class VectorGlyph : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString path READ path WRITE set_path NOTIFY glyphChanged)
    Q_PROPERTY(QString outline READ outline WRITE set_outline NOTIFY glyphChanged)
    Q_PROPERTY(double outline_width READ outline_width WRITE set_outline_width NOTIFY glyphChanged)
    Q_PROPERTY(double box READ box WRITE set_box NOTIFY glyphChanged)
    Q_PROPERTY(bool rounded READ rounded WRITE set_rounded NOTIFY glyphChanged)
    Q_PROPERTY(bool crisp READ crisp WRITE set_crisp NOTIFY glyphChanged)
    Q_PROPERTY(QColor tint READ tint WRITE set_tint NOTIFY glyphChanged)

  public:
    explicit VectorGlyph(QQuickItem* parent = nullptr);

    QString path() const { return spec_.path; }
    void set_path(const QString& v);
    QString outline() const { return spec_.outline; }
    void set_outline(const QString& v);
    double outline_width() const { return spec_.outline_width; }
    void set_outline_width(double v);
    double box() const { return spec_.box; }
    void set_box(double v);
    bool rounded() const { return spec_.rounded; }
    void set_rounded(bool v);
    bool crisp() const { return spec_.crisp; }
    void set_crisp(bool v);
    QColor tint() const { return spec_.tint; }
    void set_tint(const QColor& v);

  signals:
    void glyphChanged();

  protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
    void geometryChange(const QRectF& now, const QRectF& before) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

  private:
    template <class T>
    void change(T& member, const T& value);
    void redraw();
    // What moves the raster onto the device pixel grid, in item coordinates.
    QPointF grid_offset() const;
    // Once per frame: an ancestor may have moved the glyph off the grid.
    void follow_grid();

    GlyphSpec spec_;
    bool stale_ = true;
    QPointF placed_offset_;
    QMetaObject::Connection frame_watch_;
};

}  // namespace vellicast_ui
