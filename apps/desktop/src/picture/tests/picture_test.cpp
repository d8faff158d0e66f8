// The picture's answers to what the mailbox holds: which update, which
// frame, what the presenter is left to copy.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "picture/picture.hpp"
#include "support/surface.hpp"

namespace vellicast::picture {
namespace {

using framebuffer::Rect;
using testing::CountingWake;
using testing::Engine;

class PictureTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::ensure_application(); }

    Picture& shown_picture(Engine& engine) {
        picture_ = std::make_unique<Picture>(engine.framebuffer(), engine.mailbox());
        EXPECT_TRUE(picture_->show(gpu_, wake_));
        // What show() leaves: the whole framebuffer to copy.
        EXPECT_EQ(picture_->render(gpu_), Frame::Drawn);
        auto first = picture_->take_frame();
        EXPECT_TRUE(first && first->full);
        return *picture_;
    }

    gpu::Gpu gpu_ = testing::test_gpu(1024);
    std::shared_ptr<CountingWake> wake_ = std::make_shared<CountingWake>();
    std::unique_ptr<Picture> picture_;
};

TEST_F(PictureTest, HiddenPictureLeavesTheMailboxAlone) {
    Engine engine(gpu_, 8, 8);
    Picture picture(engine.framebuffer(), engine.mailbox());
    engine.publish({Rect{0, 0, 2, 2}});
    EXPECT_EQ(picture.take_updates(gpu_).value(), Update::Nothing);
    EXPECT_FALSE(picture.take_frame());
    EXPECT_EQ(engine.mailbox()->drain().damage_count, 1u);
}

TEST_F(PictureTest, ShowingCopiesTheWholeFramebufferAndWakesForLaterNews) {
    Engine engine(gpu_, 8, 8);
    Picture picture(engine.framebuffer(), engine.mailbox());
    engine.mailbox()->publish_pointer_position(2, 3);
    engine.publish({Rect{0, 0, 2, 2}});
    ASSERT_TRUE(picture.show(gpu_, wake_));
    // Drained by show: the rebuild copies everything, so no wake is due.
    EXPECT_EQ(wake_->calls, 0);
    EXPECT_EQ(picture.pointer(), (framebuffer::PointerPosition{2, 3}));
    EXPECT_EQ(picture.render(gpu_), Frame::Drawn);
    EXPECT_TRUE(picture.take_frame()->full);
    engine.publish({Rect{4, 4, 1, 1}});
    EXPECT_EQ(wake_->calls, 1);
}

TEST_F(PictureTest, DamageIsRenderedClippedAndTakenOnce) {
    Engine engine(gpu_, 100, 50);
    Picture& picture = shown_picture(engine);
    QSignalSpy ready(&picture, &Picture::frame_ready);

    // Partly outside (a shrink not yet drained), wholly outside, inside.
    engine.publish({Rect{90, 40, 20, 20}, Rect{200, 200, 4, 4}});
    EXPECT_EQ(picture.take_updates(gpu_).value(), Update::Damage);
    engine.publish({Rect{10, 10, 4, 4}});
    EXPECT_EQ(picture.take_updates(gpu_).value(), Update::Damage);
    EXPECT_EQ(picture.render(gpu_), Frame::Drawn);
    EXPECT_EQ(ready.count(), 1);
    // Nothing new: the next render is idle.
    EXPECT_EQ(picture.render(gpu_), Frame::Idle);

    auto frame = picture.take_frame();
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->full);
    EXPECT_EQ(frame->rects, (std::vector<Rect>{{90, 40, 10, 10}, {10, 10, 4, 4}}));
    auto again = picture.take_frame();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->rects.empty());
    EXPECT_FALSE(again->full);
    // The first whole copy and the damage were shown; the empty frame was not.
    EXPECT_EQ(picture.frames_shown(), 2u);
}

// The App's answer to a wake: take the updates, render after damage.
void answer_wake(Picture& picture, const gpu::Gpu& gpu) {
    const auto update = picture.take_updates(gpu);
    ASSERT_TRUE(update);
    if (*update == Update::Damage || *update == Update::Replaced) (void)picture.render(gpu);
}

TEST_F(PictureTest, AnUnfinishedUpdateIsShownOnceItEnds) {
    using framebuffer::UpdateProgress;
    Engine engine(gpu_, 100, 100);
    Picture& picture = shown_picture(engine);
    // No deadline passes during the test.
    picture.set_hold_deadline(std::chrono::hours(1));
    QSignalSpy ready(&picture, &Picture::frame_ready);
    struct Case {
        const char* name;
        // The passes of one update; the last one's damage ends it unless
        // `ended_apart`, where the end comes in a pass of its own.
        bool ended_apart;
    };
    for (const Case c : {Case{"ended by damage", false}, Case{"ended apart", true}}) {
        SCOPED_TRACE(c.name);
        ready.clear();
        engine.publish({Rect{0, 0, 100, 10}}, UpdateProgress::InProgress);
        answer_wake(picture, gpu_);
        engine.publish({Rect{0, 10, 100, 10}}, UpdateProgress::InProgress);
        answer_wake(picture, gpu_);
        EXPECT_EQ(ready.count(), 0);
        EXPECT_TRUE(picture.holding());
        if (c.ended_apart) {
            engine.mailbox()->publish_update_complete();
        } else {
            engine.publish({Rect{0, 20, 100, 10}});
        }
        answer_wake(picture, gpu_);
        EXPECT_EQ(ready.count(), 1);
        EXPECT_FALSE(picture.holding());
        const auto frame = picture.take_frame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->rects, (std::vector<Rect>{{0, 0, 100, c.ended_apart ? 20u : 30u}}));
    }
    // The next update already began when the last one's end was drained:
    // the finished one shows now.
    ready.clear();
    engine.publish({Rect{0, 0, 10, 10}}, UpdateProgress::InProgress);
    answer_wake(picture, gpu_);
    engine.publish({Rect{0, 10, 10, 10}});
    engine.publish({Rect{50, 50, 10, 10}}, UpdateProgress::InProgress);
    answer_wake(picture, gpu_);
    EXPECT_EQ(ready.count(), 1);
    // A pointer move in the middle of an update does not end it.
    (void)picture.take_frame();
    ready.clear();
    engine.publish({Rect{0, 0, 10, 10}}, UpdateProgress::InProgress);
    answer_wake(picture, gpu_);
    engine.mailbox()->publish_pointer_position(5, 5);
    answer_wake(picture, gpu_);
    EXPECT_EQ(ready.count(), 0);
    EXPECT_TRUE(picture.holding());
}

TEST_F(PictureTest, ASlowUpdateIsShownAtTheDeadline) {
    Engine engine(gpu_, 100, 100);
    Picture& picture = shown_picture(engine);
    picture.set_hold_deadline(std::chrono::milliseconds(20));
    QSignalSpy ready(&picture, &Picture::frame_ready);
    engine.publish({Rect{0, 0, 100, 10}}, framebuffer::UpdateProgress::InProgress);
    answer_wake(picture, gpu_);
    EXPECT_EQ(ready.count(), 0);
    // The event loop runs the deadline; the wait bounds it generously.
    EXPECT_TRUE(ready.wait(10000));
    EXPECT_EQ(ready.count(), 1);
    EXPECT_FALSE(picture.holding());
    const auto frame = picture.take_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->rects, (std::vector<Rect>{{0, 0, 100, 10}}));
    // A window frame drawn for something else takes held pixels along; the
    // deadline then has nothing left to signal.
    engine.publish({Rect{0, 10, 100, 10}}, framebuffer::UpdateProgress::InProgress);
    answer_wake(picture, gpu_);
    EXPECT_TRUE(picture.holding());
    EXPECT_EQ(picture.take_frame()->rects, (std::vector<Rect>{{0, 10, 100, 10}}));
    EXPECT_FALSE(picture.holding());
    EXPECT_FALSE(ready.wait(100));
}

TEST_F(PictureTest, OnlyOutsideDamageRendersNothing) {
    Engine engine(gpu_, 10, 10);
    Picture& picture = shown_picture(engine);
    engine.publish({Rect{10, 0, 5, 5}});
    EXPECT_EQ(picture.take_updates(gpu_).value(), Update::Damage);
    EXPECT_EQ(picture.render(gpu_), Frame::Idle);
}

TEST_F(PictureTest, PointerMovesAreReportedOnlyWhenTheyMove) {
    Engine engine(gpu_, 10, 10);
    Picture& picture = shown_picture(engine);
    struct Step {
        std::uint32_t x, y;
        Update expected;
    };
    for (const Step& s : {Step{3, 4, Update::Pointer}, Step{3, 4, Update::Nothing},
                          Step{3, 5, Update::Pointer}, Step{0, 5, Update::Pointer}}) {
        engine.mailbox()->publish_pointer_position(s.x, s.y);
        EXPECT_EQ(picture.take_updates(gpu_).value(), s.expected) << s.x << "," << s.y;
        EXPECT_EQ(picture.pointer(), (framebuffer::PointerPosition{s.x, s.y}));
    }
    // A pointer move beside damage is Damage (the pointer is placed too).
    engine.mailbox()->publish_pointer_position(1, 1);
    engine.publish({Rect{0, 0, 1, 1}});
    EXPECT_EQ(picture.take_updates(gpu_).value(), Update::Damage);
}

TEST_F(PictureTest, ResizeWithDamageReplacesTheDisplay) {
    Engine engine(gpu_, 10, 10);
    Picture& picture = shown_picture(engine);
    const auto before = picture.take_frame()->display;
    QSignalSpy changed(&picture, &Picture::display_changed);

    engine.resize(30, 20, 1);
    engine.publish({Rect{0, 0, 2, 2}});
    EXPECT_EQ(picture.take_updates(gpu_).value(), Update::Replaced);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(picture.resized(), (framebuffer::SurfaceSize{30, 20}));
    EXPECT_EQ(picture.display_size(), (framebuffer::SurfaceSize{30, 20}));
    EXPECT_EQ(picture.render(gpu_), Frame::Drawn);
    auto frame = picture.take_frame();
    ASSERT_TRUE(frame);
    EXPECT_NE(frame->display, before);
    // The drained damage is not applied on its own: the whole is copied.
    EXPECT_TRUE(frame->full);
    EXPECT_EQ(frame->source.width, 30u);
    EXPECT_EQ(frame->source.height, 20u);
}

TEST_F(PictureTest, DamageOverManyDrainsStaysBounded) {
    Engine engine(gpu_, 400, 100);
    Picture& picture = shown_picture(engine);
    // Two drains of 20 separate rectangles each: more than 32 collapse into
    // their bounding box.
    for (std::uint32_t drain = 0; drain < 2; ++drain) {
        std::vector<Rect> rects;
        for (std::uint32_t i = 0; i < 20; ++i) rects.push_back(Rect{i * 10, drain * 50, 2, 2});
        engine.publish(rects);
        EXPECT_EQ(picture.take_updates(gpu_).value(), Update::Damage);
    }
    EXPECT_EQ(picture.render(gpu_), Frame::Drawn);
    const auto frame = picture.take_frame();
    EXPECT_FALSE(frame->full);
    EXPECT_EQ(frame->rects, (std::vector<Rect>{{0, 0, 192, 52}}));
}

TEST_F(PictureTest, DamageOfAnotherGenerationRebuilds) {
    Engine engine(gpu_, 10, 10);
    Picture& picture = shown_picture(engine);
    {
        auto fb = engine.framebuffer()->write();
        ASSERT_TRUE(fb->resize(12, 12));
    }
    // The engine's damage arrives without the resize that made it.
    engine.publish({Rect{0, 0, 12, 12}});
    EXPECT_EQ(picture.take_updates(gpu_).value(), Update::Replaced);
    EXPECT_EQ(picture.display_size(), (framebuffer::SurfaceSize{12, 12}));
}

TEST_F(PictureTest, TooLargeForTheDeviceRecoversAfterAResize) {
    Engine engine(gpu_, 2000, 10);  // the test device's largest texture is 1024
    Picture picture(engine.framebuffer(), engine.mailbox());
    auto shown = picture.show(gpu_, wake_);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(),
              "the UI toolkit refused the display texture: 2000x10 exceeds the largest texture "
              "the device makes (1024x1024)");
    EXPECT_FALSE(picture.display_size());
    EXPECT_EQ(picture.render(gpu_), Frame::Idle);
    // The wake stays installed: the host's next size brings the picture.
    engine.resize(800, 600, 2);
    EXPECT_EQ(wake_->calls, 1);
    EXPECT_EQ(picture.take_updates(gpu_).value(), Update::Replaced);
    EXPECT_EQ(picture.display_size(), (framebuffer::SurfaceSize{800, 600}));
}

TEST_F(PictureTest, HidingRemovesTheWakeAndTheDisplay) {
    Engine engine(gpu_, 10, 10);
    Picture& picture = shown_picture(engine);
    picture.hide();
    EXPECT_FALSE(picture.visible());
    EXPECT_FALSE(picture.take_frame());
    engine.publish({Rect{0, 0, 1, 1}});
    EXPECT_EQ(wake_->calls, 0);
    EXPECT_EQ(picture.take_updates(gpu_).value(), Update::Nothing);
}

TEST_F(PictureTest, APictureGoneTakesItsWakeWithIt) {
    Engine engine(gpu_, 10, 10);
    {
        Picture picture(engine.framebuffer(), engine.mailbox());
        ASSERT_TRUE(picture.show(gpu_, wake_));
    }
    engine.publish({Rect{0, 0, 1, 1}});
    EXPECT_EQ(wake_->calls, 0);
}

}  // namespace
}  // namespace vellicast::picture
