/*
 * Draws a small vector icon from SVG path data so that its edges fall on device pixels. A change
 * to the glyph's properties or size marks it stale; the next updatePaintNode then parses the
 * paths, paints them into an image at the window's pixel ratio and uploads that as a texture. A
 * mere move keeps the texture and shifts its rectangle by less than a pixel. Since an ancestor can
 * move without this item being told, the offset is also checked on every frame of the window.
 */
#include "vellicast_ui/vector_glyph.hpp"

#include <QtQuick/private/qquicksvgparser_p.h>
#include <QPainter>
#include <QPainterPathStroker>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>
#include <QTransform>

#include <cctype>
#include <charconv>
#include <cmath>
#include <set>
#include <string>

namespace vellicast_ui {

namespace {

// Reads the numbers, flags and commands of SVG path data.
class PathReader {
  public:
    explicit PathReader(QStringView data) : text_(data.toLatin1().toStdString()) {}

    void skip_separators() {
        while (at_ < text_.size() &&
               (std::isspace(static_cast<unsigned char>(text_[at_])) != 0 || text_[at_] == ','))
            ++at_;
    }
    // Skips separators first, so trailing blanks after the last command don't count as more data.
    bool at_end() {
        skip_separators();
        return at_ >= text_.size();
    }
    // The next command letter, if the next token is one.
    std::optional<char> command() {
        skip_separators();
        // An 'e' or 'E' belongs to a number's exponent and is no path command, so it is refused
        // here.
        if (at_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[at_])) != 0 &&
            text_[at_] != 'e' && text_[at_] != 'E')
            return text_[at_++];
        return std::nullopt;
    }
    // Whether a number follows (another set of arguments of the same command).
    bool number_follows() {
        skip_separators();
        if (at_ >= text_.size()) return false;
        const char c = text_[at_];
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
    }
    // Reads as far as the characters still form one number, which lets values touch: "10-5" gives
    // 10 and -5, and "1.5.5" gives 1.5 and .5. On failure the position stays at the start of the
    // token.
    bool number(double& out) {
        skip_separators();
        std::size_t from = at_;
        // std::from_chars accepts a leading minus but no plus.
        if (from < text_.size() && text_[from] == '+') ++from;
        const char* first = text_.data() + from;
        const char* last = text_.data() + text_.size();
        const auto [end, error] = std::from_chars(first, last, out, std::chars_format::general);
        if (error != std::errc() || end == first) return false;
        at_ = static_cast<std::size_t>(end - text_.data());
        return true;
    }
    // An arc flag: one digit, 0 or 1, with or without a separator after it.
    bool flag(bool& out) {
        skip_separators();
        if (at_ >= text_.size() || (text_[at_] != '0' && text_[at_] != '1')) return false;
        out = text_[at_++] == '1';
        return true;
    }

  private:
    std::string text_;
    std::size_t at_ = 0;
};

bool numbers(PathReader& in, std::initializer_list<double*> out) {
    for (double* v : out) {
        if (!in.number(*v)) return false;
    }
    return true;
}

constexpr double kSame = 1e-6;

// A stroke's line onto the device pixel grid: its leading edge on a pixel
// boundary, so a line `width` pixels wide covers whole pixels.
double centre_on_grid(double v, double width) {
    return std::floor(v - width / 2 + 0.5) + width / 2;
}

// Matches within kSame either way, because scaled coordinates that should be equal may differ by
// rounding. lower_bound finds the smallest candidate, so one comparison is enough.
bool in_set(const std::set<double>& values, double v) {
    const auto near = values.lower_bound(v - kSame);
    return near != values.end() && *near <= v + kSame;
}

// Moves the end points of a path in device pixels onto the grid: the
// coordinate across a horizontal or vertical segment centres its line on
// pixels, every other coordinate (the ends of lines, the points of
// diagonals) goes to the nearest pixel boundary. Curves keep their shape.
void snap_to_grid(QPainterPath& path, double width) {
    std::set<double> line_x;  // x of vertical segments
    std::set<double> line_y;  // y of horizontal segments
    // Both sets are complete before a point moves, as the second loop looks points up by their
    // original coordinates. A move or line point that shares an x with a vertical segment thus
    // lands on the same new x.
    for (int i = 1; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        if (e.type != QPainterPath::LineToElement) continue;
        const QPainterPath::Element before = path.elementAt(i - 1);
        if (std::abs(e.x - before.x) < kSame) line_x.insert(e.x);
        if (std::abs(e.y - before.y) < kSame) line_y.insert(e.y);
    }
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        // Skips the control and end points of curves, which QPainterPath stores as elements of
        // their own.
        if (e.type != QPainterPath::MoveToElement && e.type != QPainterPath::LineToElement)
            continue;
        const double x = in_set(line_x, e.x) ? centre_on_grid(e.x, width) : std::floor(e.x + 0.5);
        const double y = in_set(line_y, e.y) ? centre_on_grid(e.y, width) : std::floor(e.y + 0.5);
        path.setElementPositionAt(i, x, y);
    }
}

// The texture of a glyph goes with its node.
class GlyphNode final : public QSGNode {
  public:
    explicit GlyphNode(QSGImageNode* image) : image_(image) {
        image_->setFlag(QSGNode::OwnedByParent);
        appendChildNode(image_);
    }
    ~GlyphNode() override {
        // The image node goes first because it still refers to the texture. Removing it from the
        // child list keeps the base destructor from deleting it again.
        removeChildNode(image_);
        delete image_;
        delete texture_;
    }
    GlyphNode(const GlyphNode&) = delete;
    GlyphNode& operator=(const GlyphNode&) = delete;

    // Takes ownership of the texture. The image node is switched to the new one before the old is
    // deleted, so it doesn't point at a freed texture; the caller must pass a different texture
    // from the one held.
    void set_texture(QSGTexture* texture) {
        image_->setTexture(texture);
        delete texture_;
        texture_ = texture;
    }
    QSGImageNode* image() const { return image_; }
    QSize texture_size() const { return texture_ != nullptr ? texture_->textureSize() : QSize(); }

  private:
    QSGImageNode* image_;
    QSGTexture* texture_ = nullptr;
};

}  // namespace

// Returns nullopt for an unknown command, a missing argument or data where a command letter should
// be, dropping whatever was parsed so far. Empty data is valid and gives an empty path. The outer
// loop takes one command letter, the inner one its sets of arguments.
std::optional<QPainterPath> parse_svg_path(QStringView data) {
    PathReader in(data);
    QPainterPath path;
    QPointF at;       // the current point
    QPointF start;    // where the subpath began
    QPointF control;  // the last control point, for the smooth curves
    char previous = 0;
    while (!in.at_end()) {
        const std::optional<char> letter = in.command();
        if (!letter) return std::nullopt;
        const char cmd = *letter;
        const bool relative = std::islower(static_cast<unsigned char>(cmd)) != 0;
        const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(cmd)));
        if (kind == 'Z') {
            path.closeSubpath();
            // A relative command after the close counts from the start of the subpath, not from
            // the last point drawn.
            at = start;
            previous = 'Z';
            continue;
        }
        bool first = true;
        do {
            // Taken anew for each set of arguments, so relative sets add up: from (0,0), "l 5 0 5
            // 0" ends at (10,0). For absolute commands it is zero, and the same sums serve both
            // forms.
            const QPointF origin = relative ? at : QPointF();
            double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
            switch (kind) {
                case 'M':
                    if (!numbers(in, {&a, &b})) return std::nullopt;
                    at = origin + QPointF(a, b);
                    // Further pairs after a move are lines.
                    if (first) {
                        path.moveTo(at);
                        start = at;
                    } else {
                        path.lineTo(at);
                    }
                    break;
                case 'L':
                    if (!numbers(in, {&a, &b})) return std::nullopt;
                    at = origin + QPointF(a, b);
                    path.lineTo(at);
                    break;
                case 'H':
                    if (!numbers(in, {&a})) return std::nullopt;
                    at.setX(origin.x() + a);
                    path.lineTo(at);
                    break;
                case 'V':
                    if (!numbers(in, {&a})) return std::nullopt;
                    at.setY(origin.y() + a);
                    path.lineTo(at);
                    break;
                case 'C': {
                    if (!numbers(in, {&a, &b, &c, &d, &e, &f})) return std::nullopt;
                    const QPointF c1 = origin + QPointF(a, b);
                    control = origin + QPointF(c, d);
                    at = origin + QPointF(e, f);
                    path.cubicTo(c1, control, at);
                    break;
                }
                case 'S': {
                    if (!numbers(in, {&c, &d, &e, &f})) return std::nullopt;
                    // Mirrors the last control point about the current point: with at (10,0) and
                    // control (8,3) the result is (12,-3). It must come before control and at are
                    // overwritten. After anything but a cubic there is nothing to mirror, and the
                    // current point is used.
                    const QPointF c1 = previous == 'C' || previous == 'S' ? at * 2 - control : at;
                    control = origin + QPointF(c, d);
                    at = origin + QPointF(e, f);
                    path.cubicTo(c1, control, at);
                    break;
                }
                case 'Q':
                    if (!numbers(in, {&a, &b, &c, &d})) return std::nullopt;
                    control = origin + QPointF(a, b);
                    at = origin + QPointF(c, d);
                    path.quadTo(control, at);
                    break;
                case 'T':
                    if (!numbers(in, {&c, &d})) return std::nullopt;
                    // Same mirroring, but only after a quadratic; testing previous keeps a cubic's
                    // control point from being used here.
                    control = previous == 'Q' || previous == 'T' ? at * 2 - control : at;
                    at = origin + QPointF(c, d);
                    path.quadTo(control, at);
                    break;
                case 'A': {
                    bool large = false;
                    bool sweep = false;
                    if (!numbers(in, {&a, &b, &c}) || !in.flag(large) || !in.flag(sweep) ||
                        !numbers(in, {&e, &f}))
                        return std::nullopt;
                    const QPointF to = origin + QPointF(e, f);
                    // pathArc needs both ends of the arc, so at changes only after the call.
                    QQuickSvgParser::pathArc(path, a, b, c, large ? 1 : 0, sweep ? 1 : 0, to.x(),
                                             to.y(), at.x(), at.y());
                    at = to;
                    break;
                }
                default:
                    return std::nullopt;
            }
            // Set within the loop, so a second set of arguments to S or T mirrors the control
            // point of the first.
            previous = kind;
            first = false;
        } while (in.number_follows());
    }
    return path;
}

// Gives a null image if the size has no pixels or the box isn't positive. A path that fails to
// parse is just left out, so the other one is still drawn and the image may be fully transparent.
QImage render_glyph(const GlyphSpec& spec, QSizeF size, qreal dpr) {
    // A hair under a whole pixel is rounding, not another pixel.
    const QSize pixels(static_cast<int>(std::ceil(size.width() * dpr - 1e-6)),
                       static_cast<int>(std::ceil(size.height() * dpr - 1e-6)));
    if (pixels.isEmpty() || spec.box <= 0) return QImage();
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);

    // Box units to device pixels.
    const double kx = size.width() / spec.box * dpr;
    const double ky = size.height() / spec.box * dpr;
    const QTransform to_device = QTransform::fromScale(kx, ky);

    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (std::optional<QPainterPath> fill = parse_svg_path(spec.path); fill && !fill->isEmpty()) {
        QPainterPath device = to_device.map(*fill);
        device.setFillRule(Qt::WindingFill);
        // A fill has no line width, so 0 puts its straight edges themselves on pixel boundaries.
        if (spec.crisp) snap_to_grid(device, 0);
        painter.fillPath(device, spec.tint);
    }
    if (std::optional<QPainterPath> line = parse_svg_path(spec.outline);
        line && !line->isEmpty() && spec.outline_width > 0) {
        QPainterPath device = to_device.map(*line);
        double width = spec.outline_width * std::min(kx, ky);
        if (spec.crisp) {
            // Whole widths let both edges of a line meet the grid: 1.875 becomes 2, and 0.4
            // becomes 1 instead of vanishing. This has to precede the snapping, which depends on
            // the width.
            width = std::max(1.0, std::round(width));
            snap_to_grid(device, width);
        }
        // The outline of the stroke, filled: coverage by area at every width
        // (the painter's own thin-line stroker would draw one-pixel lines
        // with whole pixels only, stair-stepping the diagonals).
        QPainterPathStroker stroker;
        stroker.setWidth(width);
        stroker.setCapStyle(spec.rounded ? Qt::RoundCap : Qt::FlatCap);
        stroker.setJoinStyle(spec.rounded ? Qt::RoundJoin : Qt::MiterJoin);
        QPainterPath area = stroker.createStroke(device);
        // The stroke's outline can overlap itself; the default odd-even rule would leave holes
        // there.
        area.setFillRule(Qt::WindingFill);
        painter.fillPath(area, spec.tint);
    }
    painter.end();
    return image;
}

VectorGlyph::VectorGlyph(QQuickItem* parent) : QQuickItem(parent) {
    // Without this flag the scene graph doesn't call updatePaintNode.
    setFlag(ItemHasContents);
}

template <class T>
void VectorGlyph::change(T& member, const T& value) {
    if (member == value) return;
    member = value;
    emit glyphChanged();
    redraw();
}

void VectorGlyph::set_path(const QString& v) {
    change(spec_.path, v);
}
void VectorGlyph::set_outline(const QString& v) {
    change(spec_.outline, v);
}
void VectorGlyph::set_outline_width(double v) {
    change(spec_.outline_width, v);
}
void VectorGlyph::set_box(double v) {
    change(spec_.box, v);
}
void VectorGlyph::set_rounded(bool v) {
    change(spec_.rounded, v);
}
void VectorGlyph::set_crisp(bool v) {
    change(spec_.crisp, v);
}
void VectorGlyph::set_tint(const QColor& v) {
    change(spec_.tint, v);
}

// Marks the texture for rebuilding, whereas a plain update() only places the existing one again.
void VectorGlyph::redraw() {
    stale_ = true;
    update();
}

void VectorGlyph::geometryChange(const QRectF& now, const QRectF& before) {
    QQuickItem::geometryChange(now, before);
    if (now.size() != before.size()) {
        redraw();
    } else if (now.topLeft() != before.topLeft()) {
        // The pixels stay valid after a move; only the offset to the grid may differ.
        update();
    }
}

void VectorGlyph::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange) {
        // The old window's connection goes first, so its frames no longer reach this item. A null
        // window means the item has left its scene, and nothing is connected.
        QObject::disconnect(frame_watch_);
        if (value.window != nullptr) {
            frame_watch_ = connect(value.window, &QQuickWindow::afterAnimating, this,
                                   &VectorGlyph::follow_grid);
        }
        redraw();
    } else if (change == ItemDevicePixelRatioHasChanged) {
        redraw();
    }
}

// The shift, in the item's units, that brings its origin to the nearest device pixel. At scene x
// 11 and ratio 1.5 the origin is at 16.5, rounds to 17, and the shift is 0.5 / 1.5, about 0.33.
QPointF VectorGlyph::grid_offset() const {
    const QQuickWindow* w = window();
    if (w == nullptr) return {};
    const qreal dpr = w->effectiveDevicePixelRatio();
    const QPointF device = mapToScene(QPointF(0, 0)) * dpr;
    return QPointF(std::round(device.x()) - device.x(), std::round(device.y()) - device.y()) / dpr;
}

void VectorGlyph::follow_grid() {
    // Compares with the offset last painted, because an unconditional update() would request frame
    // after frame. A move by whole device pixels leaves the offset alike and needs no repaint.
    if (isVisible() && grid_offset() != placed_offset_) update();
}

// Qt calls this while the GUI thread is blocked, so the item's members can be read and written
// here. Returning null after deleting the node tells the scene graph that the item has nothing to
// draw.
QSGNode* VectorGlyph::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* node = static_cast<GlyphNode*>(old);
    QQuickWindow* w = window();
    if (w == nullptr || width() <= 0 || height() <= 0) {
        delete node;
        return nullptr;
    }
    const qreal dpr = w->effectiveDevicePixelRatio();
    if (node == nullptr) {
        node = new GlyphNode(w->createImageNode());
        // One texel per device pixel on the grid: sampling changes nothing.
        node->image()->setFiltering(QSGTexture::Linear);
        // A new node has no texture yet, so one must be made even if the glyph itself is
        // unchanged.
        stale_ = true;
    }
    if (stale_) {
        stale_ = false;
        const QImage image = render_glyph(spec_, size(), dpr);
        if (image.isNull()) {
            delete node;
            return nullptr;
        }
        node->set_texture(w->createTextureFromImage(image, QQuickWindow::TextureHasAlphaChannel));
    }
    // Kept for follow_grid to compare against.
    placed_offset_ = grid_offset();
    // Sized from the texture instead of the item, so one texel covers one device pixel: 17 texels
    // at ratio 1.25 span 13.6 units, though the item is 13 wide.
    node->image()->setRect(QRectF(placed_offset_, QSizeF(node->texture_size()) / dpr));
    return node;
}

}  // namespace vellicast_ui
