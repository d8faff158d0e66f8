#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "framebuffer/framebuffer.hpp"

namespace framebuffer {
namespace {

class CountingWake final : public SurfaceWake {
  public:
    void wake() override { ++calls; }
    std::atomic<int> calls{0};
};

std::vector<Rect> rects_of(const PendingSurface& p) {
    return {p.damage_rects().begin(), p.damage_rects().end()};
}

const Rect kA{0, 0, 10, 10};
const Rect kB{20, 20, 5, 5};

TEST(SurfaceMailbox, OneWakeBetweenDrains) {
    SurfaceMailbox mailbox;
    auto wake = std::make_shared<CountingWake>();
    mailbox.install_wake(wake);
    EXPECT_EQ(wake->calls, 0);

    mailbox.publish_damage(0, std::span(&kA, 1));
    mailbox.publish_damage(0, std::span(&kB, 1));
    mailbox.publish_pointer_position(3, 4);
    EXPECT_EQ(wake->calls, 1);

    const PendingSurface p = mailbox.drain();
    EXPECT_EQ(rects_of(p), (std::vector<Rect>{kA, kB}));
    EXPECT_EQ(p.pointer, (PointerPosition{3, 4}));
    EXPECT_TRUE(p.wake_pending);
    EXPECT_FALSE(p.full);

    const PendingSurface again = mailbox.drain();
    EXPECT_EQ(again.damage_count, 0u);
    EXPECT_FALSE(again.pointer.has_value());
    EXPECT_FALSE(again.wake_pending);

    mailbox.publish_damage(0, std::span(&kA, 1));
    EXPECT_EQ(wake->calls, 2);
}

TEST(SurfaceMailbox, NothingToPublishDoesNotWake) {
    SurfaceMailbox mailbox;
    auto wake = std::make_shared<CountingWake>();
    mailbox.install_wake(wake);
    mailbox.publish_damage(5, {});
    EXPECT_EQ(wake->calls, 0);
    EXPECT_EQ(mailbox.drain().generation, 0u);
}

TEST(SurfaceMailbox, NewGenerationWhileAWakeIsPendingIsFullDamage) {
    SurfaceMailbox mailbox;
    auto wake = std::make_shared<CountingWake>();
    mailbox.install_wake(wake);
    mailbox.publish_damage(1, std::span(&kA, 1));
    mailbox.publish_damage(2, std::span(&kB, 1));
    const PendingSurface p = mailbox.drain();
    EXPECT_EQ(p.generation, 2u);
    EXPECT_TRUE(p.full);
    EXPECT_EQ(p.damage_count, 0u);
    EXPECT_EQ(wake->calls, 1);

    // Once drained, a new generation starts with plain damage again.
    mailbox.publish_damage(3, std::span(&kA, 1));
    const PendingSurface q = mailbox.drain();
    EXPECT_FALSE(q.full);
    EXPECT_EQ(q.generation, 3u);
    EXPECT_EQ(rects_of(q), std::vector<Rect>{kA});
}

TEST(SurfaceMailbox, ResizeIsFullDamageOfTheNewGeneration) {
    SurfaceMailbox mailbox;
    auto wake = std::make_shared<CountingWake>();
    mailbox.install_wake(wake);
    mailbox.publish_damage(0, std::span(&kA, 1));
    mailbox.publish_resize(1, 640, 480);
    mailbox.publish_damage(1, std::span(&kB, 1));  // already covered by `full`
    EXPECT_EQ(wake->calls, 1);
    const PendingSurface p = mailbox.drain();
    EXPECT_EQ(p.generation, 1u);
    EXPECT_EQ(p.resize, (SurfaceSize{640, 480}));
    EXPECT_TRUE(p.full);
    EXPECT_EQ(p.damage_count, 0u);

    // A resize drained, then damage: no stale resize, no full flag.
    mailbox.publish_damage(1, std::span(&kB, 1));
    const PendingSurface q = mailbox.drain();
    EXPECT_FALSE(q.resize.has_value());
    EXPECT_FALSE(q.full);
    EXPECT_EQ(rects_of(q), std::vector<Rect>{kB});
}

TEST(SurfaceMailbox, TheLatestDamageSaysWhetherItsUpdateGoesOn) {
    SurfaceMailbox mailbox;
    auto wake = std::make_shared<CountingWake>();
    mailbox.install_wake(wake);
    // Damage that finishes its update (the default, as whole-update engines
    // publish it), then the start of the next one.
    mailbox.publish_damage(0, std::span(&kA, 1));
    mailbox.publish_damage(0, std::span(&kB, 1), UpdateProgress::InProgress);
    PendingSurface p = mailbox.drain();
    EXPECT_TRUE(p.in_progress);
    EXPECT_TRUE(p.completed);
    EXPECT_EQ(rects_of(p), (std::vector<Rect>{kA, kB}));

    mailbox.publish_damage(0, std::span(&kA, 1), UpdateProgress::InProgress);
    p = mailbox.drain();
    EXPECT_TRUE(p.in_progress);
    EXPECT_FALSE(p.completed);

    // The end of an update whose damage was all drained: no rectangles,
    // one wake.
    mailbox.publish_update_complete();
    EXPECT_EQ(wake->calls, 3);
    p = mailbox.drain();
    EXPECT_FALSE(p.in_progress);
    EXPECT_TRUE(p.completed);
    EXPECT_EQ(p.damage_count, 0u);
    EXPECT_EQ(p.generation, 0u);
    // Drained: neither flag stays.
    mailbox.publish_pointer_position(1, 1);
    p = mailbox.drain();
    EXPECT_FALSE(p.in_progress);
    EXPECT_FALSE(p.completed);
}

TEST(SurfaceMailbox, InstallingAWakeDeliversWhatIsPending) {
    SurfaceMailbox mailbox;
    mailbox.publish_damage(0, std::span(&kA, 1));  // no wake installed: stays pending
    auto wake = std::make_shared<CountingWake>();
    mailbox.install_wake(wake);
    EXPECT_EQ(wake->calls, 1);
    mailbox.publish_damage(0, std::span(&kB, 1));  // still not drained: no second wake
    EXPECT_EQ(wake->calls, 1);
    EXPECT_EQ(rects_of(mailbox.drain()), (std::vector<Rect>{kA, kB}));

    // A replacement wake with nothing pending is not called.
    auto other = std::make_shared<CountingWake>();
    mailbox.install_wake(other);
    EXPECT_EQ(other->calls, 0);
    mailbox.publish_pointer_position(1, 1);
    EXPECT_EQ(other->calls, 1);
    EXPECT_EQ(wake->calls, 1);
}

TEST(SurfaceMailbox, RemovedWakeIsNotCalled) {
    SurfaceMailbox mailbox;
    auto wake = std::make_shared<CountingWake>();
    mailbox.install_wake(wake);
    mailbox.remove_wake();
    mailbox.publish_damage(0, std::span(&kA, 1));
    EXPECT_EQ(wake->calls, 0);
    EXPECT_EQ(wake.use_count(), 1);  // the mailbox let go of it
    EXPECT_TRUE(mailbox.drain().wake_pending);
}

// The wake runs with the pending mutex released: the UI thread can drain
// while the engine's wake call is still in progress.
TEST(SurfaceMailbox, DrainRunsConcurrentlyWithTheWake) {
    struct DrainingWake final : SurfaceWake {
        SurfaceMailbox* mailbox = nullptr;
        PendingSurface drained;
        void wake() override {
            drained = std::async(std::launch::async, [this] { return mailbox->drain(); }).get();
        }
    };
    SurfaceMailbox mailbox;
    auto wake = std::make_shared<DrainingWake>();
    wake->mailbox = &mailbox;
    mailbox.install_wake(wake);
    mailbox.publish_damage(4, std::span(&kA, 1));
    EXPECT_EQ(wake->drained.generation, 4u);
    EXPECT_EQ(rects_of(wake->drained), std::vector<Rect>{kA});
}

// One engine thread writes pixels and publishes damage; one UI thread drains
// on every wake and reads the damaged pixels under the read lock. Every
// written pixel must be seen through some drained rectangle, and each wake
// must be answered by exactly one drain that has something in it.
TEST(SurfaceMailbox, PublisherAndDrainerLoseNoDamage) {
    constexpr std::uint32_t kSide = 96;
    auto created =
        Framebuffer::with_allocator(std::make_shared<AlignedPixelAllocator>(64), kSide, kSide);
    ASSERT_TRUE(created.is_ok());
    SharedFramebuffer shared(std::move(created).value());
    SurfaceMailbox mailbox;

    struct Wake final : SurfaceWake {
        std::mutex m;
        std::condition_variable cv;
        int wakes = 0;
        void wake() override {
            {
                std::lock_guard lock(m);
                ++wakes;
            }
            cv.notify_one();
        }
    };
    auto wake = std::make_shared<Wake>();
    mailbox.install_wake(wake);

    std::atomic<bool> done{false};
    std::vector<std::uint8_t> seen(kSide * kSide, 0);
    int drains = 0;
    int empty_drains = 0;
    auto take = [&](const PendingSurface& p) {
        auto fb = shared.read();
        auto mark = [&](const Rect& r) {
            for (std::uint32_t y = r.y; y < r.y + r.height; ++y)
                for (std::uint32_t x = r.x; x < r.x + r.width; ++x)
                    if (fb->pixels()[y * fb->stride() + x * 4 + 3] != 0) seen[y * kSide + x] = 1;
        };
        if (p.full) mark({0, 0, kSide, kSide});
        for (const Rect& r : p.damage_rects()) mark(r);
    };
    std::thread drainer([&] {
        int answered = 0;
        for (;;) {
            std::unique_lock lock(wake->m);
            wake->cv.wait(lock, [&] { return wake->wakes > answered || done.load(); });
            if (wake->wakes == answered) return;  // done and nothing new
            ++answered;
            lock.unlock();
            const PendingSurface p = mailbox.drain();
            ++drains;
            if (!p.wake_pending || (p.damage_count == 0 && !p.full)) ++empty_drains;
            take(p);
        }
    });

    // Single pixels two apart never touch, so the mailbox both lists and
    // collapses as the drains fall.
    DamageAccumulator acc;
    int pixels = 0;
    for (std::uint32_t y = 0; y < kSide; y += 2) {
        for (std::uint32_t x = 0; x < kSide; x += 2) {
            {
                auto fb = shared.write();
                ASSERT_TRUE(fb->fill_bgra({x, y, 1, 1}, 0xFF000000u | (x << 8) | y).is_ok());
                ASSERT_TRUE(acc.push({x, y, 1, 1}).is_ok());
            }
            ++pixels;
            if (pixels % 3 == 0) {
                mailbox.publish_damage(shared.read()->generation(), acc.rects());
                acc.clear();
            }
        }
    }
    mailbox.publish_damage(0, acc.rects());
    done = true;
    wake->cv.notify_one();
    drainer.join();
    take(mailbox.drain());  // whatever the last wake did not cover

    for (std::uint32_t y = 0; y < kSide; y += 2)
        for (std::uint32_t x = 0; x < kSide; x += 2)
            ASSERT_EQ(seen[y * kSide + x], 1) << "lost damage at " << x << "," << y;
    EXPECT_EQ(drains, wake->wakes);
    EXPECT_EQ(empty_drains, 0);
    EXPECT_GT(drains, 0);
}

}  // namespace
}  // namespace framebuffer
