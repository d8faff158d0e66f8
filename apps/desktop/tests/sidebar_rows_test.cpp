// The UI records of sidebar rows and problem lines, and bringing the row
// model up to date in place.

#include "app/sidebar.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "models/rows.hpp"

namespace vellicast::app::sidebar {
namespace {

using vellicast_ui::HostRow;
using vellicast_ui::HostRowModel;

// The name follows from the key, so two rows made with the same key and tone are equal. Passing
// another tone is how a test makes a row that is the same host with changed content.
HostRow row(const char* key, int tone = 0) {
    HostRow r;
    r.key = key;
    r.name = QString("name ") + key;
    r.tone = tone;
    return r;
}

// Only the order and identity of the rows; a change of tone does not show here, so tests that care
// about content look at the rows themselves.
QStringList keys(const HostRowModel& model) {
    QStringList out;
    for (const auto& r : model.rows()) out << r.key;
    return out;
}

// Counts what the view is told.
struct Notices {
    // The spies record from here on. A test fills the model first and then makes this, so that the
    // first fill is not counted. The model has to outlive it.
    explicit Notices(HostRowModel& model)
        : inserted(&model, &HostRowModel::rowsInserted),
          removed(&model, &HostRowModel::rowsRemoved),
          changed(&model, &HostRowModel::dataChanged),
          reset(&model, &HostRowModel::modelReset),
          moved(&model, &HostRowModel::rowsMoved) {}
    void clear() {
        inserted.clear();
        removed.clear();
        changed.clear();
    }
    // Resets and moves are counted too, so a sync that rebuilt the whole model would not pass as
    // silent.
    int total() const {
        return static_cast<int>(inserted.size() + removed.size() + changed.size() + reset.size() +
                                moved.size());
    }
    QSignalSpy inserted, removed, changed, reset, moved;
};

TEST(SyncRows, UnchangedRowsNotifyNothing) {
    HostRowModel model;
    const std::vector<HostRow> rows{row("a"), row("b"), row("c")};
    models::sync_rows(model, rows);
    EXPECT_EQ(keys(model), (QStringList{"a", "b", "c"}));
    Notices notices(model);
    // The same rows a second time: each is found equal at its place, and the view hears nothing.
    models::sync_rows(model, rows);
    EXPECT_EQ(notices.total(), 0);
}

TEST(SyncRows, AChangedRowIsReplacedAtItsPlace) {
    HostRowModel model;
    models::sync_rows(model, {row("a"), row("b"), row("c")});
    Notices notices(model);
    models::sync_rows(model,
                      {row("a"), row("b", static_cast<int>(hosts::Tone::Connected)), row("c")});
    ASSERT_EQ(notices.changed.size(), 1);
    // dataChanged carries the first and the last changed index. Both at row 1 means that the range
    // is that single row and that "a" and "c" are not redrawn.
    EXPECT_EQ(notices.changed[0][0].toModelIndex().row(), 1);
    EXPECT_EQ(notices.changed[0][1].toModelIndex().row(), 1);
    EXPECT_EQ(notices.inserted.size() + notices.removed.size(), 0);
    // The new content has to be in the model as well; the signal alone would only make the view
    // read the old row again.
    EXPECT_EQ(model.row(1).tone, static_cast<int>(hosts::Tone::Connected));
}

TEST(SyncRows, ASwapMovesTheLaterRowUp) {
    HostRowModel model;
    models::sync_rows(model, {row("a"), row("b"), row("c")});
    Notices notices(model);
    models::sync_rows(model, {row("a"), row("c"), row("b")});
    EXPECT_EQ(keys(model), (QStringList{"a", "c", "b"}));
    // "c" is taken out at 2 and put in at 1; "b" is then in its place.
    ASSERT_EQ(notices.removed.size(), 1);
    // rowsRemoved and rowsInserted carry the parent, the first and the last row, so argument 1 is
    // the first row touched.
    EXPECT_EQ(notices.removed[0][1].toInt(), 2);
    ASSERT_EQ(notices.inserted.size(), 1);
    EXPECT_EQ(notices.inserted[0][1].toInt(), 1);
    EXPECT_EQ(notices.changed.size(), 0);
}

TEST(SyncRows, EmptyingAndRefilling) {
    HostRowModel model;
    const std::vector<HostRow> rows{row("a"), row("h:recent"), row("r:0")};
    models::sync_rows(model, rows);
    Notices notices(model);
    models::sync_rows(model, {});
    EXPECT_EQ(model.rowCount(), 0);
    // One signal for each row, not one for the range: three rows taken out give three notices.
    EXPECT_EQ(notices.removed.size(), 3);
    notices.clear();
    models::sync_rows(model, rows);
    EXPECT_EQ(keys(model), (QStringList{"a", "h:recent", "r:0"}));
    ASSERT_EQ(notices.inserted.size(), 3);
    // Refilled from the front: the rows go in at 0, 1 and 2, each behind the one before it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(notices.inserted[i][1].toInt(), i);
}

// All kinds of change in one step. From a b c d e to e x c a y, "b" and "d" go, "x" and "y" are
// new, "c" gets another tone, and "e" and "a" change places around it. Only the end state is
// checked, so the number of steps taken to reach it is left open.
TEST(SyncRows, MixedChangesEndWithExactlyTheNewRows) {
    HostRowModel model;
    models::sync_rows(model, {row("a"), row("b"), row("c"), row("d"), row("e")});
    const std::vector<HostRow> next{row("e"), row("x"), row("c", 2), row("a"), row("y")};
    models::sync_rows(model, next);
    // Whole records are compared here, not just keys, so "c" must have arrived with tone 2.
    EXPECT_EQ(model.rows(), next);
}

TEST(HostRowRecord, FromARowView) {
    hosts::RowView view;
    view.key = "r:0";
    view.name = "Lab ☕";
    view.detail = "10.0.0.5:5900, vnc";
    view.endpoint = "10.0.0.5:5900";
    // The count is unsigned in the view but an int in the UI record. The largest value,
    // 4294967295, does not fit, and is expected as the largest int, 2147483647, and not wrapped
    // round to -1. The 6 beside it passes unchanged.
    view.ago = {"2024-03-05", std::numeric_limits<std::uint32_t>::max(), 6};
    view.mode = 3;
    view.view_only = true;
    view.exclusive = true;
    view.section = hosts::RowSection::Host;
    view.tone = hosts::Tone::Connected;
    const HostRow r = host_row(view);
    EXPECT_EQ(r.key, "r:0");
    // The name goes beyond ASCII, so this fails if the text is converted as anything but UTF-8.
    EXPECT_EQ(r.name, QString::fromUtf8("Lab ☕"));
    EXPECT_EQ(r.detail, "10.0.0.5:5900, vnc");
    EXPECT_EQ(r.endpoint, "10.0.0.5:5900");
    EXPECT_EQ(r.ago, (vellicast_ui::Ago{"2024-03-05", std::numeric_limits<int>::max(), 6}));
    EXPECT_EQ(r.mode, 3);
    // The enums cross over as plain ints, so the numbering of Tone and RowSection is part of what
    // the UI relies on.
    EXPECT_EQ(r.tone, static_cast<int>(hosts::Tone::Connected));
    EXPECT_EQ(r.section, static_cast<int>(hosts::RowSection::Host));
    EXPECT_TRUE(r.view_only);
    EXPECT_TRUE(r.exclusive);
    // Neither a connected tone nor the exclusive flag turns the accent on.
    EXPECT_FALSE(r.accent);
}

TEST(ProblemRowRecord, FilesAndPlainWarnings) {
    connection_store::BookmarkProblem problem;
    problem.file_name = "broken.json";
    problem.message = "expected value at line 1";
    problem.kind = connection_store::ProblemKind::Malformed;
    // The record takes the message first and the file name second, the other way round from how
    // they are set above. A malformed file has kind 2.
    EXPECT_EQ(problem_row(problem),
              (vellicast_ui::ProblemRow{"expected value at line 1", "broken.json", 2}));
    problem.kind = connection_store::ProblemKind::IdMismatch;
    EXPECT_EQ(problem_row(problem).kind, 6);
    // A plain warning has no file of its own: the whole text is the message, the file name stays
    // empty and the kind is 0, apart from the 2 and 6 of the file problems.
    EXPECT_EQ(problem_row("recent.json could not be read: x"),
              (vellicast_ui::ProblemRow{"recent.json could not be read: x", "", 0}));
}

}  // namespace
}  // namespace vellicast::app::sidebar
