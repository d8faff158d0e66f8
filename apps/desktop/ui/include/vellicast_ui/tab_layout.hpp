// The title bar's row: sidebar toggle, equal-width tabs, the drag area and the
// client-drawn caption buttons. The widths come from one pure function so that
// the QML strip and the tests share the arithmetic.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include <limits>
#include <vector>

namespace vellicast_ui {

inline constexpr double kStripHeight = 34.0;
inline constexpr double kToggleWidth = 34.0;
inline constexpr double kTabMinWidth = 120.0;
inline constexpr double kTabPreferredWidth = 200.0;
inline constexpr double kTabMaxWidth = 240.0;
inline constexpr double kCaptionButtonWidth = 46.0;

// One cell of a horizontal box: its bounds and its preferred width.
struct BoxCell {
    double minimum = 0;
    double preferred = 0;
    double maximum = std::numeric_limits<double>::infinity();
};

// Shares `available` out among cells of equal stretch: from the preferred
// widths, a surplus is added and a deficit taken in equal steps from every
// cell that can still move, until it is used up or no cell can move. Cells
// never leave their bounds, so the sum may stay above `available`.
std::vector<double> distribute_row(const std::vector<BoxCell>& cells, double available);

struct TabStripInput {
    double width = 0;          // the strip's width
    double leading_inset = 0;  // room kept free before the toggle
    int tab_count = 0;
    bool full_screen_button = false;  // the full-screen caption button
    int caption_buttons = 0;          // minimise, maximise/restore, close present
    bool menu_button = false;         // the application menu's button after the toggle
};

// Positions relative to the strip.
struct TabStripLayout {
    double toggle_x = 0;
    double menu_x = 0;  // the menu button's left edge (when present)
    double tabs_x = 0;  // left edge of the first tab
    double tab_width = 0;
    // Tabs shown: those that fit whole before the clip edge; the others are
    // hidden rather than cut.
    int visible_tabs = 0;
    // The drag area: after the last tab shown, up to the clip edge.
    double drag_x = 0;
    double drag_width = 0;
    double full_screen_x = 0;  // left edge of the full-screen button (when present)
    double caption_x = 0;      // left edge of the caption group
    double caption_width = 0;
    // Right edge of the tabs area: tabs past it are clipped. With caption
    // buttons this is where the caption cells begin; without, the strip's end.
    double tabs_clip_right = 0;
    double row_end = 0;  // where all tabs would end (may pass the clip edge)
    // The narrowest strip that still shows its fixed cells and one tab at
    // its narrowest: what the sidebar must leave to the title bar.
    double least_width = 0;
};

// The toggle and the caption cells are reserved first (the toggle at the
// leading end, the caption cells at the trailing end); the tabs and the drag
// area share the rest. When even 120 px tabs do not fit, the row runs past the
// clip edge instead of pushing the caption buttons out of the window, and
// only the tabs that fit whole are shown.
TabStripLayout layout_tab_strip(const TabStripInput& input);

// The same layout for QML bindings.
class TabStripMetrics : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double width READ width WRITE set_width NOTIFY inputChanged)
    Q_PROPERTY(double leading_inset READ leading_inset WRITE set_leading_inset NOTIFY inputChanged)
    Q_PROPERTY(int tab_count READ tab_count WRITE set_tab_count NOTIFY inputChanged)
    Q_PROPERTY(bool full_screen_button READ full_screen_button WRITE set_full_screen_button NOTIFY
                   inputChanged)
    Q_PROPERTY(
        int caption_buttons READ caption_buttons WRITE set_caption_buttons NOTIFY inputChanged)
    Q_PROPERTY(bool menu_button READ menu_button WRITE set_menu_button NOTIFY inputChanged)
    Q_PROPERTY(double toggle_x READ toggle_x NOTIFY layoutChanged)
    Q_PROPERTY(double menu_x READ menu_x NOTIFY layoutChanged)
    Q_PROPERTY(double tabs_x READ tabs_x NOTIFY layoutChanged)
    Q_PROPERTY(double tab_width READ tab_width NOTIFY layoutChanged)
    Q_PROPERTY(double drag_x READ drag_x NOTIFY layoutChanged)
    Q_PROPERTY(double drag_width READ drag_width NOTIFY layoutChanged)
    Q_PROPERTY(double full_screen_x READ full_screen_x NOTIFY layoutChanged)
    Q_PROPERTY(double caption_x READ caption_x NOTIFY layoutChanged)
    Q_PROPERTY(double caption_width READ caption_width NOTIFY layoutChanged)
    Q_PROPERTY(double tabs_clip_right READ tabs_clip_right NOTIFY layoutChanged)
    Q_PROPERTY(double row_end READ row_end NOTIFY layoutChanged)
    Q_PROPERTY(int visible_tabs READ visible_tabs NOTIFY layoutChanged)
    Q_PROPERTY(double least_width READ least_width NOTIFY layoutChanged)

  public:
    explicit TabStripMetrics(QObject* parent = nullptr);

    double width() const { return in_.width; }
    void set_width(double v);
    double leading_inset() const { return in_.leading_inset; }
    void set_leading_inset(double v);
    int tab_count() const { return in_.tab_count; }
    void set_tab_count(int v);
    bool full_screen_button() const { return in_.full_screen_button; }
    void set_full_screen_button(bool v);
    int caption_buttons() const { return in_.caption_buttons; }
    void set_caption_buttons(int v);
    bool menu_button() const { return in_.menu_button; }
    void set_menu_button(bool v);

    double toggle_x() const { return out_.toggle_x; }
    double menu_x() const { return out_.menu_x; }
    double tabs_x() const { return out_.tabs_x; }
    double tab_width() const { return out_.tab_width; }
    double drag_x() const { return out_.drag_x; }
    double drag_width() const { return out_.drag_width; }
    double full_screen_x() const { return out_.full_screen_x; }
    double caption_x() const { return out_.caption_x; }
    double caption_width() const { return out_.caption_width; }
    double tabs_clip_right() const { return out_.tabs_clip_right; }
    double row_end() const { return out_.row_end; }
    int visible_tabs() const { return out_.visible_tabs; }
    double least_width() const { return out_.least_width; }

  signals:
    void inputChanged();
    void layoutChanged();

  private:
    void relayout();

    TabStripInput in_;
    TabStripLayout out_;
};

}  // namespace vellicast_ui
