/*
 * Checks the record types and the list models built on them, mostly through the signals a view
 * would receive. The tests fill a model, attach signal spies, then set rows again and compare
 * which rows and roles were reported. Setting rows is expected to work as a diff: equal rows stay
 * silent, changed rows name their roles, and a different length inserts or removes at the end
 * without a reset. The spies count from their construction, so they have to be created after the
 * initial fill.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "support/builders.hpp"
#include "vellicast_ui/models.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

// Looks the role number up by its name, the reverse of roleNames(). A name the model does not have
// gives -1, so a misspelt role makes the expectation fail instead of matching some real role.
int role_of(const QAbstractItemModel& m, const char* name) {
    return m.roleNames().key(QByteArray(name), -1);
}

struct Spies {
    explicit Spies(QAbstractItemModel* m)
        : changed(m, &QAbstractItemModel::dataChanged),
          inserted(m, &QAbstractItemModel::rowsInserted),
          removed(m, &QAbstractItemModel::rowsRemoved),
          reset(m, &QAbstractItemModel::modelReset) {}
    QSignalSpy changed, inserted, removed, reset;
};

TEST(Records, EqualWhenEveryFieldIsEqual) {
    TabData a = tab("mac", 3), b = a;
    EXPECT_EQ(a, b);
    b.picture_x = 0.5f;
    EXPECT_NE(a, b);
    HostRow h = host_row("b:1", "mac"), g = h;
    g.ago.count = 1;  // a nested record takes part too
    EXPECT_NE(h, g);
    EXPECT_EQ(problem_row(0, "", "message").name, "");
}

TEST(Records, CountsClampAndEmptyTransfers) {
    EXPECT_EQ(clamp_count(INT64_C(5)), 5);
    EXPECT_EQ(clamp_count(INT64_C(1) << 40), INT32_MAX);
    // 2^40 lies outside the 32-bit range on both sides, so the results stop at the limits instead
    // of wrapping.
    EXPECT_EQ(clamp_count(-(INT64_C(1) << 40)), INT32_MIN);
    EXPECT_EQ(transfer_progress(0, 0), 0.0f);
    // A total of zero gives 0 even with 10 done, so nothing is divided by zero. In the last check
    // 9 of 4 would be 2.25 and is capped at 1.
    EXPECT_EQ(transfer_progress(10, 0), 0.0f);
    EXPECT_FLOAT_EQ(transfer_progress(1, 4), 0.25f);
    EXPECT_EQ(transfer_progress(9, 4), 1.0f);
}

TEST(RecordModel, RolesAreTheFieldNames) {
    TabDataModel model;
    model.append(tab("mac", 3));
    const QModelIndex i = model.index(0);
    EXPECT_EQ(model.data(i, role_of(model, "title")).toString(), "mac");
    EXPECT_EQ(model.data(i, role_of(model, "status")).toInt(), 3);
    EXPECT_EQ(model.data(i, role_of(model, "record")).value<TabData>(), tab("mac", 3));
    EXPECT_EQ(model.get(0).value<TabData>().title, "mac");
    EXPECT_FALSE(model.get(1).isValid());
    EXPECT_FALSE(model.data(model.index(5), role_of(model, "title")).isValid());
    EXPECT_TRUE(model.roleNames().values().contains("failure_code"));
}

TEST(RecordModel, EqualRowsSignalNothing) {
    HostRowModel model;
    model.set_rows({host_row("b:1", "one"), host_row("b:2", "two")});
    Spies spies(&model);
    model.set_rows({host_row("b:1", "one"), host_row("b:2", "two")});
    EXPECT_FALSE(model.set_row(1, host_row("b:2", "two")));
    EXPECT_EQ(spies.changed.count() + spies.inserted.count() + spies.removed.count() +
                  spies.reset.count(),
              0);
}

TEST(RecordModel, OnlyChangedRowsAndRolesSignal) {
    TabDataModel model;
    model.set_rows({tab("a"), tab("b"), tab("c")});
    Spies spies(&model);
    auto rows = model.rows();
    rows[1].picture_x = 12.0f;  // a change no text shows still replaces the row
    model.set_rows(rows);
    ASSERT_EQ(spies.changed.count(), 1);
    // The arguments of dataChanged are the first index, the last index and the list of roles; both
    // indexes name row 1 because only that row differs.
    const auto args = spies.changed.takeFirst();
    EXPECT_EQ(args[0].toModelIndex().row(), 1);
    EXPECT_EQ(args[1].toModelIndex().row(), 1);
    const auto roles = args[2].value<QList<int>>();
    EXPECT_TRUE(roles.contains(role_of(model, "picture_x")));
    EXPECT_TRUE(roles.contains(role_of(model, "record")));
    EXPECT_FALSE(roles.contains(role_of(model, "title")));
    EXPECT_EQ(spies.inserted.count() + spies.removed.count() + spies.reset.count(), 0);
}

TEST(RecordModel, GrowingAndShrinkingTouchOnlyTheEnd) {
    HostRowModel model;
    QSignalSpy count(&model, &RecordListModelBase::countChanged);
    model.set_rows({host_row("b:1", "one")});
    Spies spies(&model);
    model.set_rows({host_row("b:1", "one"), host_row("b:2", "two"), host_row("b:3", "three")});
    ASSERT_EQ(spies.inserted.count(), 1);
    // Arguments 1 and 2 of rowsInserted are the first and last new row: growing from one row to
    // three inserts rows 1 to 2.
    EXPECT_EQ(spies.inserted[0][1].toInt(), 1);
    EXPECT_EQ(spies.inserted[0][2].toInt(), 2);
    EXPECT_EQ(spies.changed.count(), 0);
    model.set_rows({host_row("b:1", "uno")});
    ASSERT_EQ(spies.removed.count(), 1);
    EXPECT_EQ(spies.removed[0][1].toInt(), 1);
    EXPECT_EQ(spies.removed[0][2].toInt(), 2);
    EXPECT_EQ(spies.changed.count(), 1);
    EXPECT_EQ(model.count(), 1);
    // The count went 0 to 1, 1 to 3 and 3 to 1, which makes three signals; this spy was attached
    // before the first fill.
    EXPECT_EQ(count.count(), 3);
    model.remove_row(0);
    model.remove_row(0);  // out of range: nothing
    EXPECT_EQ(spies.removed.count(), 2);
    // The model is empty by now, so position 7 ends up as row 0.
    model.insert_row(7, host_row("b:9", "nine"));  // past the end appends
    EXPECT_EQ(model.row(0).key, "b:9");
    EXPECT_EQ(spies.reset.count(), 0);
}

}  // namespace
