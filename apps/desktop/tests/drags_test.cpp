// File drags between the desktop and a session, on the application's side:
// local files over the picture become the session's drop commands; a host's
// drag of named items becomes the save card, whose answers become download
// requests into the folder picked; hostile item names are left out; a
// request the session does not take keeps the card, with a line saying so.

#include "logging/capture.hpp"
#include "logging/log.hpp"

#include <QQuickWindow>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/app_fixture.hpp"

namespace vellicast::app {
namespace {

using session_core::session::SessionState;
using vnc_engine::session::VncCommand;
using vnc_engine::session::VncSnapshot;
namespace vnc_command = vnc_engine::session::vnc_command;
using Kind = input::ExternalDrag;
using At = std::optional<std::pair<double, double>>;

// The window is 800 x 600; the session area lies below the 34 px title bar
// and shows a 1600 x 1000 screen at half size from (0, 67).
constexpr double kPictureY = 67;
// The picture is centred in the space under the title bar: 600 - 34 leaves 566 px, the half-size
// screen takes 500, and half of the remaining 66 is 33, so it begins at 34 + 33 = 67. Screen point
// (200, 100) therefore becomes window point (100, 117).
At at_remote(double x, double y) {
    return std::pair{x / 2, kPictureY + y / 2};
}

// Plays both ends of a drag: window input goes in through the router or drags(), host changes
// through publish(), and sent() shows what the session was told. A test calls start() before any
// other helper, since session_ is null until then.
class Drags : public vellicast::testing::AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        vellicast::testing::ensure_application();
        window_ = std::make_unique<QQuickWindow>();
        window_->resize(800, 600);
    }
    void start(bool drag = true, bool files = true) {
        AppParts parts;
        parts.window = window_.get();
        // Reads local_drag_starts_ at the moment of the call, so a test can change the answer
        // after start() has built the application.
        parts.start_local_drag = [this](const LocalDrag& d) {
            local_drags_.push_back(d);
            return local_drag_starts_;
        };
        make_app(true, std::move(parts));
        app_->sessions().connect_ad_hoc("10.0.1.5:5900", std::nullopt,
                                        connection_store::Protocol::Vnc);
        session_ = engine_.last();
        publish([=](VncSnapshot& s) {
            s.details.drag_available = drag;
            s.details.file_transfer_available = files;
        });
        // No real screen is drawn here, so the picture's size is set by hand on a copy of the
        // tab's state; at_remote() counts on exactly these numbers.
        PictureState picture = app_->tabs().tab_at(0)->picture;
        picture.shown = true;
        picture.width = 1600;
        picture.height = 1000;
        app_->tabs().set_picture_state(0, picture);
        // Without geometry no window point could be matched to the picture. A failed ASSERT in a
        // helper leaves only that helper, so the test body would still run on.
        ASSERT_TRUE(app_->router().geometry);
        (void)session_->take_commands();
    }
    // Publishes a change and waits until the tab has applied it.
    void publish(const std::function<void(VncSnapshot&)>& change) {
        VncSnapshot expected;
        // The copy is taken after the change, so the wait below compares the complete details and
        // not just the fields this call touched.
        session_->publish([&](VncSnapshot& s) {
            s.state = SessionState::Connected;
            change(s);
            expected = s;
        });
        ASSERT_TRUE(until([&] {
            const Tab* tab = app_->tabs().tab_at(0);
            // A tab that is missing, has no snapshot yet or holds one of another protocol counts
            // as not applied, and the wait goes on.
            const VncSnapshot* applied = tab && tab->snapshot ? tab->snapshot->vnc() : nullptr;
            return applied != nullptr && applied->details == expected.details &&
                   applied->state == expected.state;
        }));
    }
    // Taking the commands also removes them, so each call returns only what came since the last
    // one; tests call it with the result unused to start from an empty list.
    std::vector<VncCommand> sent() { return session_->take_engine_commands(); }
    // The host offers a drag of these items (or of text, without items).
    void host_drags(std::vector<std::string> items, std::uint32_t id) {
        vnc_engine::session::RemoteDrag drag;
        drag.items = std::move(items);
        if (drag.items.empty()) drag.contents.text = "dragged text";
        drag.id = id;
        const auto shared = std::make_shared<const vnc_engine::session::RemoteDrag>(drag);
        publish([&](VncSnapshot& s) {
            s.details.drag_available = true;
            s.details.file_transfer_available = true;
            s.details.remote_drag = shared;
        });
        // The offer is held as pending even when the button is already up;
        // start_pending_local_drag() is where it is turned into a card, a data drag or nothing.
        ASSERT_TRUE(app_->drags().pending_drag().has_value());
    }
    // A left press on the picture dragged out over the title bar.
    void drag_out_of_the_picture() {
        // The order matters: the press has to land inside the picture, at y = 300, before the
        // pointer moves to y = 10, above the 34 px edge of the title bar.
        auto& router = app_->router();
        (void)router.window_event(input::FocusChanged{true});
        (void)router.window_event(input::PointerMoved{400, 300});
        (void)router.window_event(input::MouseInput{input::ButtonKind::Left, 0, true});
        (void)router.window_event(input::PointerMoved{400, 10});
        app_->drags().take_drag_flags();
    }

    std::unique_ptr<QQuickWindow> window_;
    std::shared_ptr<vellicast::testing::FakeSession> session_;
    std::vector<LocalDrag> local_drags_;
    // What the window answers when asked to start a data drag; false plays a window that refuses.
    bool local_drag_starts_ = true;
};

// Picks out the commands of one kind, in order. The pointers refer into the vector passed in, so
// with a temporary such as sent() only the count may be used; keep the vector in a variable to
// read the commands themselves.
template <class C>
std::vector<const C*> of(const std::vector<VncCommand>& commands) {
    std::vector<const C*> out;
    for (const auto& c : commands) {
        if (const auto* x = std::get_if<C>(&c)) out.push_back(x);
    }
    return out;
}

TEST_F(Drags, FilesDroppedOnThePictureBecomeTheDropCommands) {
    start();
    const std::vector<std::string> paths = {"/home/ann/a.txt", "/home/ann/b.txt",
                                            "/home/ann/folder"};
    app_->drags().external_drag(Kind::Enter, std::pair{100.0, 20.0}, paths);  // over the title bar
    EXPECT_TRUE(sent().empty());
    // The move brings no paths, so the ones given on Enter must have been kept while the pointer
    // was over the title bar.
    app_->drags().external_drag(Kind::Move, at_remote(200, 100), {});
    auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    const auto* drop = std::get_if<vnc_command::DropOnServer>(&commands[0]);
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->contents.paths,
              (std::vector<std::filesystem::path>(paths.begin(), paths.end())));
    EXPECT_EQ(drop->x, 200);
    EXPECT_EQ(drop->y, 100);
    app_->drags().external_drag(Kind::Move, at_remote(220, 100), {});
    EXPECT_TRUE(sent().empty()) << "moves go out as pointer motion only";
    app_->drags().external_drag(Kind::Drop, at_remote(600, 400), paths);
    commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    const auto* finish = std::get_if<vnc_command::FinishDrop>(&commands[0]);
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->x, 600);
    EXPECT_EQ(finish->y, 400);
    // A finished drop forgets its paths, so they cannot leak into the next drag.
    EXPECT_TRUE(app_->drags().dropped_paths().empty());

    // Out to the title bar and back: the drop is cancelled, then offered again.
    app_->drags().external_drag(Kind::Enter, at_remote(10, 10), paths);
    app_->drags().external_drag(Kind::Move, std::pair{10.0, 10.0}, {});
    // Again without paths: cancelling the drop over the title bar must not discard them, or
    // nothing could be offered on the way back.
    app_->drags().external_drag(Kind::Move, at_remote(20, 20), {});
    app_->drags().external_drag(Kind::Leave, std::nullopt, {});
    commands = sent();
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<vnc_command::DropOnServer>(commands[0]));
    EXPECT_TRUE(std::holds_alternative<vnc_command::CancelDrop>(commands[1]));
    EXPECT_TRUE(std::holds_alternative<vnc_command::DropOnServer>(commands[2]));
    EXPECT_TRUE(std::holds_alternative<vnc_command::CancelDrop>(commands[3]));
}

// Only drag_available is off, while file transfer stays on, so this flag alone is enough to keep
// drops from the session.
TEST_F(Drags, ASessionWithoutDropsHearsNothing) {
    start(false);
    app_->drags().external_drag(Kind::Enter, at_remote(10, 10), {"/home/ann/a.txt"});
    app_->drags().external_drag(Kind::Move, at_remote(20, 10), {});
    app_->drags().external_drag(Kind::Drop, at_remote(20, 10), {"/home/ann/a.txt"});
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(app_->router().external_drag, input::DragOver::None);
}

TEST_F(Drags, AHostDragOfItemsIsSavedThroughTheCard) {
    start();
    logging::testing::Capture capture("warn");
    drag_out_of_the_picture();
    auto commands = sent();
    ASSERT_EQ(of<vnc_command::RequestDrag>(commands).size(), 1u);

    host_drags({"/Users/ann/report.pdf", "/Users/ann/..", "/Users/ann/a\nb", "/Users/ann/notes/"},
               9);
    app_->drags().start_pending_local_drag(400, 12);
    EXPECT_FALSE(app_->drags().pending_drag());
    auto r = row(0);
    // The row reads 5 while the save card is up and 0 once it is gone.
    ASSERT_EQ(r.prompt, 5);
    EXPECT_EQ(r.drag_item_count, 2) << "hostile names are left out";
    EXPECT_EQ(r.save_folder.toStdString(), "");
    EXPECT_EQ(capture.count("vellicast::app",
                            "a dragged item whose name cannot be a file name was skipped"),
              2u);
    EXPECT_EQ(of<vnc_command::EndDrag>(sent()).size(), 1u) << "the host's drag is over";
    EXPECT_TRUE(local_drags_.empty());

    // Choose folder: no picker without a window; the folder picked answers.
    vellicast::testing::TempFolder target;
    // With true the card waits for folder_chosen() to bring the folder; with false, as further
    // down, the request goes out at once for the folder already offered.
    app_->drags().save_files(0, true);
    EXPECT_EQ(row(0).prompt, 5);
    app_->drags().folder_chosen(target.path());
    commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    const auto* receive = std::get_if<vnc_command::ReceiveFiles>(&commands[0]);
    ASSERT_TRUE(receive);
    // The request repeats the host's own paths in full, trailing slash included; the shortened
    // name is only for the card.
    EXPECT_EQ(receive->items,
              (std::vector<std::string>{"/Users/ann/report.pdf", "/Users/ann/notes/"}));
    EXPECT_EQ(receive->folder, target.path());
    EXPECT_FALSE(receive->refuse_existing);
    EXPECT_EQ(row(0).prompt, 0);

    // The next drag offers the folder used last.
    app_->router().session_buttons = 1;
    host_drags({"/Users/ann/one.txt"}, 10);
    app_->drags().start_pending_local_drag(400, 12);
    r = row(0);
    ASSERT_EQ(r.prompt, 5);
    EXPECT_EQ(r.drag_item_count, 1);
    EXPECT_EQ(r.drag_item_name.toStdString(), "one.txt");
    // The card shows only the last part of the folder's path.
    EXPECT_EQ(r.save_folder.toStdString(), target.path().filename().string());
    (void)sent();

    // A session that takes no request keeps the card, with the reason.
    for (int i = 0; i < 300; ++i) app_->tabs().set_quality(0, 2);
    app_->drags().save_files(0, false);
    EXPECT_EQ(row(0).prompt, 5);
    EXPECT_EQ(row(0).save_error, 1);
    EXPECT_TRUE(capture.contains(logging::Level::Warn, "vellicast::app",
                                 "the session took no file request"));
    (void)session_->take_commands();
    app_->drags().save_files(0, false);
    commands = sent();
    ASSERT_EQ(of<vnc_command::ReceiveFiles>(commands).size(), 1u);
    EXPECT_EQ(of<vnc_command::ReceiveFiles>(commands)[0]->items,
              (std::vector<std::string>{"/Users/ann/one.txt"}));
    EXPECT_EQ(row(0).prompt, 0);
}

TEST_F(Drags, ACardCancelledOrPointedAtNoFolderSendsNothing) {
    start();
    drag_out_of_the_picture();
    host_drags({"/Users/ann/report.pdf"}, 3);
    app_->drags().start_pending_local_drag(400, 12);
    ASSERT_EQ(row(0).prompt, 5);
    (void)sent();
    app_->drags().save_files(0, true);
    // The folder does not exist, so the card stays up with error 2, distinct from the 1 shown when
    // the session takes no request.
    app_->drags().folder_chosen(data_.path() / "missing");
    EXPECT_EQ(row(0).prompt, 5);
    EXPECT_EQ(row(0).save_error, 2);
    app_->drags().cancel_save(0);
    EXPECT_EQ(row(0).prompt, 0);
    // This folder does exist, so only the missing card can be what stops the request.
    app_->drags().folder_chosen(data_.path());  // a late answer finds no card
    app_->drags().save_files(0, false);
    EXPECT_TRUE(of<vnc_command::ReceiveFiles>(sent()).empty());
}

TEST_F(Drags, OfferedDragsThatCannotStart) {
    struct Case {
        const char* name;
        std::vector<std::string> items;
        bool button_down;
        bool starts;     // what the data drag answers
        bool data_drag;  // a data drag is asked for
    };
    const std::vector<Case> cases = {
        {"data dragged out", {}, true, true, true},
        {"a data drag the window refuses", {}, true, false, true},
        {"released before the host answered", {"/Users/ann/report.pdf"}, false, true, false},
        {"only hostile names", {"..", "/a/\x01"}, true, true, false},
    };
    // Counts up so that each row's offer has an id of its own, from 21 to 24.
    std::uint32_t id = 20;
    // One session serves all the rows, which is why each row resets the recorded drags and must
    // leave no button down and no drag open.
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        local_drags_.clear();
        local_drag_starts_ = c.starts;
        drag_out_of_the_picture();
        if (!c.button_down) {
            (void)app_->router().window_event(input::MouseInput{input::ButtonKind::Left, 0, false});
            // The release sends its EndDrag here, and the sent() below throws it away; that is why
            // this row expects none at the end.
            app_->drags().take_drag_flags();
        }
        (void)sent();
        host_drags(c.items, ++id);
        app_->drags().start_pending_local_drag(400, 12);
        app_->drags().take_drag_flags();
        EXPECT_EQ(local_drags_.size(), c.data_drag ? 1u : 0u);
        EXPECT_EQ(row(0).prompt, 0);
        if (c.data_drag && c.starts) {
            EXPECT_EQ(local_drags_[0].contents.text, "dragged text");
            EXPECT_TRUE(sent().empty()) << "the drag is on";
            app_->drags().local_drag_ended();
            // The second call must add nothing: the count below allows one EndDrag for the whole
            // drag.
            app_->drags().local_drag_ended();
        }
        const auto commands = sent();
        // Released early: the release itself ended the request.
        EXPECT_EQ(of<vnc_command::EndDrag>(commands).size(), c.button_down ? 1u : 0u);
        EXPECT_FALSE(app_->router().over_picture);
        // The button comes up only after the drag has already ended, and that late release must
        // not end it again.
        if (c.button_down) {
            (void)app_->router().window_event(input::MouseInput{input::ButtonKind::Left, 0, false});
            app_->drags().take_drag_flags();
            EXPECT_TRUE(of<vnc_command::EndDrag>(sent()).empty()) << "the drag was ended once";
        }
    }
}

TEST(DragItemNames, OnlyNamesThatAreOneFileNameCanBeSaved) {
    const std::vector<std::string> names = {
        "report.pdf",
        "/Users/ann/notes",
        "/Users/ann/dir/",
        "a/../../b",
        "..",
        ".",
        "",
        "/",
        std::string("nul\0name", 8),
        "back\\slash",
        "new\nline",
        std::string(300, 'x'),
        std::string(255, 'y'),
    };
    // Only the last part of a path is judged, and a trailing slash is ignored: "a/../../b" passes
    // as "b", while ".." fails. A name of 255 characters passes and one of 300 does not. Items
    // that pass keep their full path and their order.
    EXPECT_EQ(savable_items(names, 1),
              (std::vector<std::string>{"report.pdf", "/Users/ann/notes", "/Users/ann/dir/",
                                        "a/../../b", std::string(255, 'y')}));
}

}  // namespace
}  // namespace vellicast::app
