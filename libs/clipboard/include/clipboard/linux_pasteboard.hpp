#pragma once
// The system clipboard on Linux, over Qt's QClipboard (the X11 CLIPBOARD
// selection under xcb). Everything here runs on the UI thread, the thread of
// the QGuiApplication.
//
// X11 has no change count, so one is kept here: it goes up whenever Qt
// reports that the clipboard changed, and once for each of our own writes.
// The echo of our own write (Qt reports our own ownership too, sometimes
// later than the write) does not count again, so a poll right after a write
// sees exactly the count recorded for that write and stays silent.

#include <atomic>
#include <cstdint>
#include <memory>

#include "clipboard/clipboard.hpp"
#include "runtime/notify.hpp"
#include "runtime/result.hpp"

class QMimeData;

namespace clipboard::linux_pasteboard {

// The MIME types of the four flavours. Text is also offered and read as
// plain "text/plain", which X11 programs know as UTF8_STRING.
inline constexpr const char* kTextType = "text/plain;charset=utf-8";
inline constexpr const char* kPlainTextType = "text/plain";
inline constexpr const char* kPngType = "image/png";
inline constexpr const char* kTiffType = "image/tiff";
inline constexpr const char* kRtfType = "text/rtf";

// A QGuiApplication exists and this is its thread.
bool on_ui_thread();

// The emulated change count of the clipboard (UI thread: it also starts
// following the clipboard's changes on first use).
std::int64_t change_count();

// The change count right after this program last wrote the clipboard; -1
// before the first write.
std::int64_t last_local_write();

// The text and the PNG, TIFF and RTF data of `data`; each missing one is
// absent (an image type offered with no bytes counts as missing).
ClipboardContents read_pasteboard_contents(const QMimeData& data);

// The flavours `data` offers, without reading any data.
ClipboardFlavors available_flavors(const QMimeData& data);

// Writes `contents` to the clipboard at once. Contents with no part are
// rejected without touching the clipboard.
runtime::Result<void, ClipboardError> write_contents(const ClipboardContents& contents);

// Writes the parts `contents` already holds and promises the other flavours
// that `flavors` offers: their data is fetched through `fetcher` only when a
// program asks for one of them, once for all of them (kept until the
// clipboard drops the promise). Rejected, with the clipboard untouched, when
// there is nothing to write or promise.
runtime::Result<void, ClipboardError> set_clipboard_promises(
    const ClipboardContents& contents, ClipboardFlavors flavors,
    std::shared_ptr<ClipboardFetch> fetcher);

// Notices local copies by comparing change counts.
class PasteboardWatch {
  public:
    // On the UI thread: a watch holding the current change count.
    static runtime::Result<std::shared_ptr<PasteboardWatch>, ClipboardError> create();
    ~PasteboardWatch();
    PasteboardWatch(const PasteboardWatch&) = delete;
    PasteboardWatch& operator=(const PasteboardWatch&) = delete;

    // Notified whenever the change count goes up (a copy in any program, or
    // a write of ours), from the thread that saw it: the time to poll.
    runtime::Notify& changes() { return changes_; }

    // On the UI thread (off it: does nothing): when the clipboard changed since
    // the previous poll and the change is not our own write, offers its
    // flavours to the sink, or, when the sink refuses the offer, sends the
    // whole contents.
    void poll(ClipboardSink& sink);

    explicit PasteboardWatch(std::int64_t seen);

  private:
    std::atomic<std::int64_t> seen_;
    runtime::Notify changes_;
};

}  // namespace clipboard::linux_pasteboard
