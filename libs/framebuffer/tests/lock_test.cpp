// The framebuffer lock's three ways in: pixel writers beside each other,
// readers and the exclusive writer apart from them, and a waiting reader or
// exclusive writer ahead of the pixel writers that come after it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "framebuffer/framebuffer.hpp"

namespace framebuffer {
namespace {

using namespace std::chrono_literals;

// Takes the lock one way on a thread of its own, notes the order in which
// the takers got in, and gives the lock back when told.
class Taker {
  public:
    enum class Way { Read, Pixels, Exclusive };
    Taker(FramebufferLock& lock, Way way, std::string& order, std::mutex& order_mutex, char name)
        : thread_([&, way, name] {
              switch (way) {
                  case Way::Read:
                      lock.lock_shared();
                      break;
                  case Way::Pixels:
                      lock.lock_pixels();
                      break;
                  case Way::Exclusive:
                      lock.lock();
                      break;
              }
              {
                  std::lock_guard g(order_mutex);
                  order += name;
              }
              in_.set_value();
              release_.get_future().wait();
              switch (way) {
                  case Way::Read:
                      lock.unlock_shared();
                      break;
                  case Way::Pixels:
                      lock.unlock_pixels();
                      break;
                  case Way::Exclusive:
                      lock.unlock();
                      break;
              }
          }),
          entered_(in_.get_future()) {}
    ~Taker() {
        release();
        thread_.join();
    }
    // Whether it got in within `limit` (by default far above what a loaded
    // machine takes; a short one to see that it stays out).
    bool in(std::chrono::milliseconds limit = 30s) {
        return entered_.wait_for(limit) == std::future_status::ready;
    }
    void release() {
        if (!released_) release_.set_value();
        released_ = true;
    }

  private:
    std::promise<void> in_;
    std::promise<void> release_;
    bool released_ = false;
    std::thread thread_;
    std::future<void> entered_;
};

// Waits until `n` threads wait for the lock.
bool waiters(FramebufferLock& lock, std::uint32_t n) {
    for (int i = 0; i < 30000; ++i) {
        if (lock.waiting() == n) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

using Way = Taker::Way;

TEST(FramebufferLock, PixelWritersShareItAndReadersWaitForThemAll) {
    FramebufferLock lock;
    std::string order;
    std::mutex m;
    Taker first(lock, Way::Pixels, order, m, '1');
    ASSERT_TRUE(first.in());
    Taker second(lock, Way::Pixels, order, m, '2');
    ASSERT_TRUE(second.in());  // beside the first
    Taker reader(lock, Way::Read, order, m, 'r');
    ASSERT_TRUE(waiters(lock, 1));
    first.release();
    EXPECT_FALSE(reader.in(50ms));  // the second still writes
    second.release();
    EXPECT_TRUE(reader.in());
    EXPECT_EQ(order, "12r");
}

TEST(FramebufferLock, AWaitingReaderGoesBeforeLaterPixelWriters) {
    FramebufferLock lock;
    std::string order;
    std::mutex m;
    Taker writer(lock, Way::Pixels, order, m, 'w');
    ASSERT_TRUE(writer.in());
    Taker reader(lock, Way::Read, order, m, 'r');
    ASSERT_TRUE(waiters(lock, 1));
    // A writer that would share the lock with the first one waits behind
    // the reader, so that writers one after another cannot keep it out.
    Taker later(lock, Way::Pixels, order, m, 'l');
    ASSERT_TRUE(waiters(lock, 2));
    writer.release();
    ASSERT_TRUE(reader.in());
    EXPECT_FALSE(later.in(50ms));  // readers and writers never overlap
    reader.release();
    EXPECT_TRUE(later.in());
    EXPECT_EQ(order, "wrl");
}

TEST(FramebufferLock, TheExclusiveWriterIsAloneAndGoesBeforeLaterComers) {
    FramebufferLock lock;
    std::string order;
    std::mutex m;
    Taker reader(lock, Way::Read, order, m, 'r');
    ASSERT_TRUE(reader.in());
    Taker second_reader(lock, Way::Read, order, m, 's');
    ASSERT_TRUE(second_reader.in());  // readers share
    Taker resize(lock, Way::Exclusive, order, m, 'x');
    ASSERT_TRUE(waiters(lock, 1));
    Taker late_reader(lock, Way::Read, order, m, 'l');
    Taker late_writer(lock, Way::Pixels, order, m, 'p');
    ASSERT_TRUE(waiters(lock, 3));
    reader.release();
    second_reader.release();
    ASSERT_TRUE(resize.in());
    EXPECT_FALSE(late_reader.in(50ms));
    EXPECT_FALSE(late_writer.in(0ms));
    resize.release();
    // The reader goes first (a pixel writer waits for waiting readers), then
    // the writer once it is gone.
    ASSERT_TRUE(late_reader.in());
    EXPECT_FALSE(late_writer.in(50ms));
    late_reader.release();
    EXPECT_TRUE(late_writer.in());
    EXPECT_EQ(order, "rsxlp");
}

TEST(SharedFramebuffer, PixelsGuardWritesAndReadsTheSize) {
    auto fb = Framebuffer::with_allocator(std::make_shared<HeapPixelAllocator>(), 4, 2);
    ASSERT_TRUE(fb.is_ok());
    SharedFramebuffer shared(std::move(*fb));
    {
        auto one = shared.write_pixels();
        auto two = shared.write_pixels();  // pixel writers share the lock
        ASSERT_TRUE(one.fill_bgra({0, 0, 2, 2}, 0xFF000001).is_ok());
        ASSERT_TRUE(two.fill_bgra({2, 0, 2, 2}, 0xFF000002).is_ok());
        EXPECT_EQ(one.width(), 4u);
        EXPECT_EQ(two.height(), 2u);
        EXPECT_EQ(one.generation(), 0u);
        EXPECT_EQ(two.rows_mut({4, 0, 1, 1}).error(), FramebufferError::RectOutside);
    }
    ASSERT_TRUE(shared.write()->resize(2, 2).is_ok());
    EXPECT_EQ(shared.write_pixels().generation(), 1u);
    auto read = shared.read();
    EXPECT_EQ(read->width(), 2u);
}

}  // namespace
}  // namespace framebuffer
