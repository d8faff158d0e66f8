// One running copy of the program per data folder. The first start holds an
// advisory lock on "instance.lock" in the data folder for as long as it runs
// and answers on the Unix socket "instance.sock" beside it (mode 0600, every
// request served side by side, each in a second at most); a later start
// with the same data folder finds the lock taken, asks the running copy to
// raise its window and ends. The kernel drops the lock with the process that
// held it, so a copy killed with SIGKILL leaves nothing behind that blocks
// the next start: a socket file without a lock is stale and is replaced.
#pragma once

#include <QPointer>
#include <QQuickWindow>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/result.hpp"

namespace vellicast::single_instance {

inline constexpr const char* kLockName = "instance.lock";
inline constexpr const char* kSocketName = "instance.sock";
// What a later start sends, and what the running copy answers once it has
// taken the request.
inline constexpr std::string_view kRaiseRequest = "raise\n";
inline constexpr std::string_view kRaiseAnswer = "raised\n";

// The running copy's hold on its data folder: the lock, and the socket that
// later starts reach it through.
class Instance {
  public:
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // From now on a later start's request raises `window` (on the UI
    // thread, through its event loop); requests that came earlier are
    // answered now. Once, on the UI thread.
    void answer(QQuickWindow* window);

  private:
    friend runtime::Result<std::unique_ptr<Instance>, std::string> claim(
        const std::filesystem::path&, std::chrono::milliseconds);
    Instance(int lock, int listener, int folder)
        : lock_(lock), listener_(listener), folder_(folder) {}
    // The door's thread: answers each request until `wake_` is written.
    void serve(QPointer<QQuickWindow> window);

    int lock_ = -1;
    int listener_ = -1;
    int folder_ = -1;  // the data folder, for a socket path too long to name
    int wake_ = -1;    // ends the door's thread
    std::thread door_;
};

// Claims the data folder for this process. The instance when this is the
// first copy (it holds the folder until destroyed); none when a running
// copy took the start over and raised its window; an error when a copy
// holds the folder but does not answer within `patience`.
runtime::Result<std::unique_ptr<Instance>, std::string> claim(
    const std::filesystem::path& data_folder,
    std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace vellicast::single_instance
