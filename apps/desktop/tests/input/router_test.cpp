// The input router: which window events go to the selected session, how
// they are mapped, the keyboard grab, drags across the picture's edge and
// view-only sessions.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <QKeyEvent>

#include "input/router.hpp"
#include "keyboard/linux_app.hpp"
#include "platform/linux_keys.hpp"

namespace {

namespace vi = viewer_core::input;
using namespace vellicast::input;
using viewer_core::key::Key;

class RecordingSink final : public vi::InputSink {
  public:
    vi::InputResult motion(const vi::Motion& m) override {
        events.emplace_back(m);
        return {};
    }
    vi::InputResult event(const vi::InputEvent& e) override {
        events.push_back(e);
        return {};
    }
    std::vector<vi::InputEvent> events;
};

// A window 1000 x 700 physical pixels; the session area starts at (200, 68)
// and shows a 1600 x 1000 remote screen at half size from (0, 0) within it.
constexpr double kAreaX = 200;
constexpr double kAreaY = 68;

class RouterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto [gate, sender] = vi::input_gate();
        gate.open(sink);
        gate_ = std::make_unique<vi::InputGate>(gate);
        this->sender = sender;
    }
    void TearDown() override {
        router.give_up_keyboard();
        keyboard::linux_app::set_grab_target(nullptr);
        keyboard::linux_app::set_global_hotkeys_disabled(false);
    }

    // A selected session with its picture placed, the window focused.
    void select(bool view_only = false) {
        router.set_session(sender, view_only);
        router.geometry =
            Geometry{kAreaX, kAreaY, viewer_core::viewport::Viewport{0, 0, 800, 500, 1600, 1000}};
        router.focused = true;
    }
    bool route(const WindowEvent& e) { return router.window_event(e); }
    // Inside the picture at remote (x, y).
    PointerMoved at_remote(double x, double y) { return {kAreaX + x / 2, kAreaY + y / 2}; }

    std::vector<vi::InputEvent> take() { return std::exchange(sink->events, {}); }

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::unique_ptr<vi::InputGate> gate_;
    vi::InputSender sender{nullptr};
    Router router;
};

MouseInput press(ButtonKind b, std::uint16_t other = 0) {
    return {b, other, true};
}
MouseInput release(ButtonKind b, std::uint16_t other = 0) {
    return {b, other, false};
}

TEST_F(RouterTest, WithoutASessionEveryEventIsLeftToTheUi) {
    const std::vector<WindowEvent> events = {
        FocusChanged{true},
        PointerMoved{300, 200},
        press(ButtonKind::Left),
        release(ButtonKind::Left),
        Wheel{true, 0, 20, TouchPhase::Moved},
        KeyboardInput{30, true},
        Pinch{0.5, TouchPhase::Started},
        DoubleTap{},
        PointerLeft{},
    };
    for (const auto& e : events) EXPECT_FALSE(route(e)) << e.index();
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(router.keyboard_grabbed());
}

TEST_F(RouterTest, PointerOverThePictureIsMappedAndTakesTheKeyboard) {
    select();
    EXPECT_TRUE(route(at_remote(100, 50)));
    EXPECT_TRUE(router.over_picture);
    EXPECT_TRUE(router.keyboard_grabbed());
    EXPECT_TRUE(keyboard::linux_app::global_hotkeys_disabled());
    auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<vi::Motion>(sent[0]), (vi::Motion{100, 50, 0}));

    // Outside the displayed picture but inside the session area: the UI's.
    EXPECT_FALSE(route(PointerMoved{kAreaX + 900, kAreaY + 10}));
    EXPECT_FALSE(router.over_picture);
    EXPECT_FALSE(router.keyboard_grabbed());
    EXPECT_FALSE(keyboard::linux_app::global_hotkeys_disabled());
    // Giving up the keyboard releases everything on the host.
    sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<vi::ReleaseAll>(sent[0]));
}

TEST_F(RouterTest, AnUnfocusedWindowTakesTheKeyboardOnlyOnceFocused) {
    select();
    router.focused = false;
    EXPECT_TRUE(route(at_remote(10, 10)));
    EXPECT_FALSE(router.keyboard_grabbed());
    EXPECT_FALSE(route(FocusChanged{true}));
    EXPECT_TRUE(router.keyboard_grabbed());
    EXPECT_FALSE(route(FocusChanged{false}));
    EXPECT_FALSE(router.keyboard_grabbed());
    // A menu being open keeps the grab away.
    router.menu_open = true;
    EXPECT_FALSE(route(FocusChanged{true}));
    EXPECT_FALSE(router.keyboard_grabbed());
}

TEST_F(RouterTest, CoversKeepThePointerFromTheSessionUnlessItsButtonsAreDown) {
    select();
    // A popup over part of the picture.
    router.covers[Cover::Popup] = Rect{kAreaX, kAreaY, 100, 100};
    EXPECT_FALSE(route(PointerMoved{kAreaX + 50, kAreaY + 50}));
    EXPECT_FALSE(router.over_picture);
    // A press there is the UI's; dragging it across the picture sends nothing.
    EXPECT_FALSE(route(press(ButtonKind::Left)));
    EXPECT_EQ(router.ui_buttons, 1);
    EXPECT_FALSE(route(at_remote(600, 600)));
    EXPECT_FALSE(route(release(ButtonKind::Left)));
    EXPECT_EQ(router.ui_buttons, 0);
    EXPECT_TRUE(take().empty());

    // A press on the picture captures the pointer: motion under the cover
    // still goes to the session, with the button held.
    EXPECT_TRUE(route(at_remote(600, 600)));
    EXPECT_TRUE(route(press(ButtonKind::Left)));
    EXPECT_TRUE(route(PointerMoved{kAreaX + 50, kAreaY + 50}));
    auto sent = take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(std::get<vi::Button>(sent[1]), (vi::Button{600, 600, 0, 0, 1, true}));
    EXPECT_EQ(std::get<vi::Motion>(sent[2]), (vi::Motion{100, 100, 1}));
    // Under a cover the drag is not asked for: the pointer did not leave.
    EXPECT_FALSE(router.request_drag);
}

TEST_F(RouterTest, ButtonsMapToKindNumberAndMask) {
    struct Case {
        MouseInput button;
        std::uint8_t kind;
        std::uint8_t number;
        std::uint8_t mask;
    };
    const Case cases[] = {
        {press(ButtonKind::Left), 0, 0, 1 << 0},
        {press(ButtonKind::Right), 1, 1, 1 << 2},
        {press(ButtonKind::Middle), 2, 2, 1 << 1},
        {press(ButtonKind::Back), 3, 3, 1 << 3},
        {press(ButtonKind::Forward), 3, 4, 1 << 4},
        {press(ButtonKind::Other, 5), 3, 5, 1 << 5},
        {press(ButtonKind::Other, 9), 3, 9, 1 << 7},
        {press(ButtonKind::Other, 300), 3, 255, 1 << 7},
    };
    select();
    for (const Case& c : cases) {
        route(at_remote(20, 40));
        take();
        EXPECT_TRUE(route(c.button));
        MouseInput up = c.button;
        up.pressed = false;
        EXPECT_TRUE(route(up));
        auto sent = take();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(std::get<vi::Button>(sent[0]),
                  (vi::Button{20, 40, c.kind, c.number, c.mask, true}))
            << int(c.number);
        EXPECT_EQ(std::get<vi::Button>(sent[1]), (vi::Button{20, 40, c.kind, c.number, 0, false}))
            << int(c.number);
    }
}

TEST_F(RouterTest, ALeftDragOutOfThePictureAsksForTheHostsDragUntilReleased) {
    select();
    route(at_remote(100, 100));
    route(press(ButtonKind::Left));
    take();
    // Out of the picture, still in the window: motion goes on.
    EXPECT_TRUE(route(PointerMoved{kAreaX + 900, kAreaY + 10}));
    EXPECT_TRUE(router.request_drag);
    EXPECT_TRUE(router.drag_requested);
    router.request_drag = false;  // taken by the application
    EXPECT_TRUE(router.keyboard_grabbed());
    ASSERT_EQ(take().size(), 1u);
    // Out of the window: asked again.
    EXPECT_FALSE(route(PointerLeft{}));
    EXPECT_TRUE(router.request_drag);
    router.request_drag = false;
    // The release outside ends the drag and the grab.
    route(PointerMoved{kAreaX + 900, kAreaY + 10});
    EXPECT_TRUE(route(release(ButtonKind::Left)));
    EXPECT_TRUE(router.end_drag);
    EXPECT_FALSE(router.drag_requested);
    EXPECT_FALSE(router.keyboard_grabbed());
}

TEST_F(RouterTest, ARightButtonHeldWhileLeavingRequestsNoDrag) {
    select();
    route(at_remote(100, 100));
    route(press(ButtonKind::Right));
    EXPECT_TRUE(route(PointerMoved{kAreaX + 900, kAreaY + 10}));
    route(PointerLeft{});
    EXPECT_FALSE(router.request_drag);
    EXPECT_FALSE(router.drag_requested);
}

TEST_F(RouterTest, LosingFocusDuringADragReleasesEverything) {
    select();
    route(at_remote(100, 100));
    route(press(ButtonKind::Left));
    take();
    EXPECT_FALSE(route(FocusChanged{false}));
    EXPECT_EQ(router.session_buttons, 0);
    EXPECT_FALSE(router.keyboard_grabbed());
    auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<vi::ReleaseAll>(sent[0]));
}

TEST_F(RouterTest, ScrollDeltas) {
    struct Case {
        Wheel wheel;
        double scale;
        vi::Scroll expected;
    };
    const Case cases[] = {
        // A touchpad's pixels at scale 2: points, and a tenth of them.
        {{true, 20, -30, TouchPhase::Moved}, 2, {10, -15, 1, -1.5, 4, 0, true, false}},
        {{true, 20, -30, TouchPhase::Started}, 0, {20, -30, 2, -3, 1, 0, true, false}},
        {{true, 0, 5, TouchPhase::Ended}, 1, {0, 5, 0, 0.5, 8, 0, true, false}},
        // Lines: precise only with a fraction.
        {{false, 0, 1.5, TouchPhase::Moved}, 2, {0, 1.5, 0, 1.5, 0, 0, true, false}},
        {{false, 0, 1, TouchPhase::Moved}, 2, {0, 1, 0, 1, 0, 0, false, false}},
        {{false, -2, 0, TouchPhase::Moved}, 1, {-2, 0, -2, 0, 0, 0, false, false}},
    };
    select();
    route(at_remote(10, 10));
    take();
    for (const Case& c : cases) {
        router.scale = c.scale;
        EXPECT_TRUE(route(c.wheel));
        auto sent = take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(std::get<vi::Scroll>(sent[0]), c.expected) << c.wheel.x << "," << c.wheel.y;
    }
    // Away from the picture the wheel is the UI's.
    route(PointerMoved{kAreaX + 900, kAreaY + 10});
    take();
    EXPECT_FALSE(route(Wheel{false, 0, 1, TouchPhase::Moved}));
    EXPECT_TRUE(take().empty());
}

TEST_F(RouterTest, GesturesGoToTheSessionOverThePicture) {
    select();
    route(at_remote(10, 10));
    take();
    EXPECT_TRUE(route(Pinch{0.25, TouchPhase::Started}));
    EXPECT_TRUE(route(Rotation{-3.5f, TouchPhase::Cancelled}));
    EXPECT_TRUE(route(DoubleTap{}));
    EXPECT_TRUE(route(Pressure{0.75f, 2}));
    auto sent = take();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(std::get<vi::Gesture>(sent[0]), (vi::Gesture{0, 0, 0, 0.25}));
    EXPECT_EQ(std::get<vi::Gesture>(sent[1]), (vi::Gesture{1, 2, 0, -3.5}));
    EXPECT_EQ(std::get<vi::Gesture>(sent[2]), (vi::Gesture{2, 0, 0, 0}));
    EXPECT_EQ(std::get<vi::Gesture>(sent[3]), (vi::Gesture{4, 1, 2, 0.75}));
}

TEST_F(RouterTest, AKeyReleaseReachingTheWindowReleasesARecordedPressOnce) {
    select();
    route(at_remote(10, 10));
    ASSERT_TRUE(router.keyboard_grabbed());
    take();
    // The press reached the session through the grab target: KEY_A
    // (evdev 30) with 'a'.
    vellicast::platform::linux_keys::SessionKeys* grab = router.grab();
    ASSERT_NE(grab, nullptr);
    grab->take(vi::KeyInput{Key::KeyA, true, false, U'a'});
    take();
    // A release that reaches the window during the grab.
    EXPECT_TRUE(route(KeyboardInput{30, false}));
    auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<vi::KeyInput>(sent[0]), (vi::KeyInput{Key::KeyA, false, false, U'a'}));
    EXPECT_TRUE(route(KeyboardInput{30, false}));
    EXPECT_TRUE(route(KeyboardInput{30, true}));
    EXPECT_TRUE(take().empty());
    router.give_up_keyboard();
    take();
    EXPECT_FALSE(route(KeyboardInput{30, false}));
}

// View-only sessions get no input; what was pressed before is still let go.
TEST_F(RouterTest, AViewOnlySessionGetsOnlyReleasesOfEarlierPresses) {
    select(true);
    const std::vector<WindowEvent> refused = {
        at_remote(10, 10),
        press(ButtonKind::Left),
        release(ButtonKind::Left),
        Wheel{false, 0, 1, TouchPhase::Moved},
        Pinch{0.5, TouchPhase::Started},
        DoubleTap{},
    };
    for (const auto& e : refused) route(e);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(router.session_buttons, 0);
    // Over its picture the keyboard is taken all the same, so that keys
    // typed there reach neither the session nor the window's fields.
    ASSERT_TRUE(router.keys_dropped());
    EXPECT_EQ(router.grab()->take_key(
                  keyboard::linux_app::KeyEventKind::KeyDown,
                  QKeyEvent(QEvent::KeyPress, Qt::Key_Q, Qt::NoModifier, 24, 0x71, 0, "q")),
              true);
    EXPECT_TRUE(take().empty());

    // A button held when view-only began: its release still goes out, and
    // so does the release of everything else.
    router.set_view_only(false);
    route(at_remote(20, 20));
    route(press(ButtonKind::Right));
    ASSERT_TRUE(router.keyboard_grabbed());
    take();
    EXPECT_FALSE(router.keys_dropped());
    router.set_view_only(true);
    auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<vi::ReleaseAll>(sent[0]));
    EXPECT_TRUE(router.keys_dropped());

    // The same when the flag is set directly and a button is still down:
    // the release that follows goes out, the next press does not.
    router.set_view_only(false);
    route(at_remote(30, 30));
    route(press(ButtonKind::Left));
    take();
    router.view_only = true;
    route(at_remote(40, 40));
    route(release(ButtonKind::Left));
    route(press(ButtonKind::Left));
    sent = take();
    ASSERT_FALSE(sent.empty());
    for (const auto& e : sent) {
        const auto* b = std::get_if<vi::Button>(&e);
        EXPECT_TRUE(std::holds_alternative<vi::ReleaseAll>(e) || (b != nullptr && !b->pressed))
            << e.index();
    }
    EXPECT_TRUE(router.keys_dropped());
    // Off again: the keys go to the session once more.
    router.set_view_only(false);
    EXPECT_TRUE(router.keyboard_grabbed());
    EXPECT_FALSE(router.keys_dropped());
}

TEST_F(RouterTest, ANewSessionGivesUpTheKeyboard) {
    select();
    route(at_remote(10, 10));
    ASSERT_TRUE(router.keyboard_grabbed());
    router.set_session(std::nullopt, false);
    EXPECT_FALSE(router.keyboard_grabbed());
    EXPECT_FALSE(router.over_picture);
    EXPECT_FALSE(router.geometry.has_value());
    EXPECT_FALSE(keyboard::linux_app::global_hotkeys_disabled());
}

TEST(RouterCovers, BoundsAreHalfOpen) {
    Router router;
    router.covers[Cover::Toolbar] = Rect{10, 20, 30, 40};
    EXPECT_TRUE(router.covered(10, 20));
    EXPECT_TRUE(router.covered(39.9, 59.9));
    EXPECT_FALSE(router.covered(40, 30));
    EXPECT_FALSE(router.covered(20, 60));
    EXPECT_FALSE(router.covered(9.9, 30));
}

}  // namespace

namespace file_drags {

using Step = ExternalDragStep::Kind;
using At = std::optional<std::pair<double, double>>;

struct Op {
    ExternalDrag kind;
    At at;
    ExternalDragStep expected;
};

At remote_at(double x, double y) {
    return std::pair{kAreaX + x / 2, kAreaY + y / 2};
}
// Over the sidebar, left of the session area.
const At kSidebar = std::pair{100.0, 200.0};

TEST_F(RouterTest, FileDragsFromOutsideEnterLeaveAndDropOnThePicture) {
    struct Case {
        const char* name;
        std::uint8_t ui_buttons;
        std::vector<Op> ops;
    };
    const std::vector<Case> cases = {
        {"over the sidebar and out again",
         0,
         {{ExternalDrag::Enter, kSidebar, {}},
          {ExternalDrag::Move, std::pair{150.0, 220.0}, {}},
          {ExternalDrag::Leave, std::nullopt, {}}}},
        {"into the picture, under the toolbar and back, then dropped",
         0,
         {{ExternalDrag::Enter, kSidebar, {}},
          {ExternalDrag::Move, remote_at(100, 50), {Step::Entered, 100, 50}},
          {ExternalDrag::Move, remote_at(120, 50), {Step::Moved}},
          {ExternalDrag::Move, remote_at(700, 10), {Step::Left}},
          {ExternalDrag::Move, remote_at(100, 60), {Step::Entered, 100, 60}},
          {ExternalDrag::Drop, remote_at(300, 200), {Step::Dropped, 300, 200}}}},
        {"a drop over the sidebar",
         0,
         {{ExternalDrag::Enter, remote_at(10, 10), {Step::Entered, 10, 10}},
          {ExternalDrag::Move, kSidebar, {Step::Left}},
          {ExternalDrag::Drop, kSidebar, {}}}},
        {"left from over the picture",
         0,
         {{ExternalDrag::Enter, remote_at(10, 10), {Step::Entered, 10, 10}},
          {ExternalDrag::Leave, std::nullopt, {Step::Left}}}},
        {"a drop without a position lands where the pointer was",
         0,
         {{ExternalDrag::Enter, remote_at(40, 40), {Step::Entered, 40, 40}},
          {ExternalDrag::Drop, std::nullopt, {Step::Dropped, 40, 40}}}},
        {"entering while a button is held",
         1,
         {{ExternalDrag::Enter, remote_at(10, 10), {}},
          {ExternalDrag::Move, remote_at(20, 10), {}},
          {ExternalDrag::Drop, remote_at(20, 10), {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        select();
        // The toolbar covers the picture's top right corner.
        router.covers[Cover::Toolbar] = Rect{kAreaX + 300, kAreaY, 200, 20};
        router.ui_buttons = c.ui_buttons;
        for (std::size_t i = 0; i < c.ops.size(); ++i) {
            const auto& op = c.ops[i];
            const auto step = op.kind == ExternalDrag::Move
                                  ? router.external_move(op.at)
                                  : router.external_drag_event(op.kind, op.at);
            EXPECT_EQ(step, op.expected) << "step " << i;
        }
        EXPECT_EQ(router.external_drag, DragOver::None);
        router.ui_buttons = 0;
        (void)take();
    }
}

TEST_F(RouterTest, AFileDragOverThePictureMovesThePointerWithoutButtons) {
    select();
    (void)router.external_drag_event(ExternalDrag::Enter, remote_at(10, 10));
    (void)take();
    EXPECT_EQ(router.external_move(remote_at(30, 20)).kind, Step::Moved);
    const auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<vi::Motion>(sent[0]), (vi::Motion{30, 20, 0}));
    EXPECT_FALSE(router.keyboard_grabbed()) << "a drag takes no keyboard";
}

}  // namespace file_drags
