// Removing what given-up downloads made: a connection's backlog of entries
// still to be removed, which holds its downloads back; the process's list
// of download hidden folders, from their making until they are gone; and
// the wait for their clean-up when the program quits (a download given up
// when its session ended is removed by the blocking pool afterwards, and a
// program that ended first would leave it in the user's folder).

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "logging/log.hpp"
#include "transfer/internal.hpp"

namespace vnc_engine::transfer {

namespace detail {

namespace {

struct Listed {
    std::shared_ptr<HiddenFolder> folder;
    // Nothing removes it any more: it is only reported.
    bool left = false;
};

struct FolderList {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Listed> folders;
};

FolderList& folder_list() {
    // Never destroyed: downloads of the blocking pool may settle during
    // the process's exit.
    static auto* list = new FolderList();
    return *list;
}

}  // namespace

void CleanUpBacklog::add(std::uint64_t entries) {
    std::lock_guard lock(mutex_);
    pending_ += entries;
}

void CleanUpBacklog::remove(std::uint64_t entries) {
    bool room = false;
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t before = pending_;
        pending_ -= std::min(pending_, entries);
        room = before > kCleanUpAhead && pending_ <= kCleanUpAhead;
    }
    if (room) room_.notify_all();
}

void CleanUpBacklog::wait_for_room(const std::atomic<bool>& given_up) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] {
        return pending_ <= kCleanUpAhead || given_up.load(std::memory_order_acquire);
    });
}

void CleanUpBacklog::wake() {
    { std::lock_guard lock(mutex_); }
    room_.notify_all();
}

std::uint64_t CleanUpBacklog::pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

std::shared_ptr<HiddenFolder> track_hidden_folder(std::filesystem::path path) {
    auto folder = std::make_shared<HiddenFolder>(std::move(path));
    FolderList& list = folder_list();
    std::lock_guard lock(list.mutex);
    list.folders.push_back(Listed{folder, false});
    return folder;
}

void settle_hidden_folder(const std::shared_ptr<HiddenFolder>& folder, bool left) {
    FolderList& list = folder_list();
    {
        std::lock_guard lock(list.mutex);
        auto it = std::find_if(list.folders.begin(), list.folders.end(),
                               [&](const Listed& l) { return l.folder == folder; });
        if (it == list.folders.end()) return;
        if (left) {
            it->left = true;
        } else {
            list.folders.erase(it);
        }
    }
    list.changed.notify_all();
}

}  // namespace detail

std::vector<LeftOnDisk> wait_for_download_cleanups(std::chrono::steady_clock::duration limit) {
    detail::FolderList& list = detail::folder_list();
    std::vector<LeftOnDisk> left;
    {
        std::unique_lock lock(list.mutex);
        list.changed.wait_for(lock, limit, [&] {
            return std::all_of(list.folders.begin(), list.folders.end(),
                               [](const detail::Listed& l) { return l.left; });
        });
        // What was left earlier and has gone since (someone removed it) is
        // forgotten.
        std::erase_if(list.folders, [](const detail::Listed& l) {
            std::error_code error;
            return l.left &&
                   !std::filesystem::exists(std::filesystem::symlink_status(l.folder->path, error));
        });
        for (const detail::Listed& l : list.folders) {
            // Whatever still removes it stops at its next entry, so that
            // what is told here is what stays.
            l.folder->abandoned.store(true, std::memory_order_release);
            left.push_back(
                LeftOnDisk{l.folder->path, l.folder->entries.load(std::memory_order_acquire)});
        }
    }
    for (const LeftOnDisk& l : left) {
        logging::warn(kTarget, "a download's hidden folder is left on disk",
                      logging::field("folder", l.folder.native()),
                      logging::field("entries", l.entries));
    }
    return left;
}

}  // namespace vnc_engine::transfer
