/*
 * Reads, writes and watches the clipboard through Qt, keeping a change count that tells copies
 * made elsewhere from this program's own writes. Both writing functions build a QMimeData and pass
 * it to one internal `write`, which raises the count and records it as the last local write. Qt's
 * change signal raises the same count for other programs' copies and wakes the registered watches.
 * A later poll compares the count with the one it saw before and with the recorded write, then
 * offers the flavours or sends the data. Promised flavours stay unfetched until a program asks for
 * their bytes.
 */
#include "clipboard/linux_pasteboard.hpp"

#include <QByteArray>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariant>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace clipboard::linux_pasteboard {

namespace {

std::atomic<std::int64_t> g_change_count{0};
// The change count starts at 0 and only grows, so -1 can never equal it and no poll mistakes a
// foreign copy for our write before the first one.
std::atomic<std::int64_t> g_last_local_write{-1};

// UI-thread state of the change tracking.
struct Tracking {
    // Receives QClipboard::changed for the current application object; it is
    // a child of that object, so a new application starts tracking afresh.
    QPointer<QObject> context;
    // Our own write of the moment, while setMimeData runs.
    bool writing = false;
    // The data of our last write; null once the clipboard dropped it.
    QPointer<const QMimeData> ours;
};

Tracking& tracking() {
    static Tracking t;
    return t;
}

// The watches that live, to be told of every change.
struct Watches {
    // Guards the list apart from the UI-thread state, because a watch is shared with tasks on the
    // session runtime and its last owner may let go of it on another thread.
    std::mutex mutex;
    std::vector<PasteboardWatch*> all;
};

Watches& watches() {
    static Watches w;
    return w;
}

// The change count went up: every watch hears of it.
void count_change() {
    Watches& w = watches();
    // Held during the notifications, so a watch being destroyed waits in its destructor and cannot
    // leave a dangling pointer in this loop.
    std::lock_guard lock(w.mutex);
    for (PasteboardWatch* watch : w.all) watch->changes().notify_one();
}

QGuiApplication* gui_application() {
    // The cast also gives null for a plain QCoreApplication, which has no clipboard.
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance());
}

// The clipboard, following its changes; null without a QGuiApplication.
QClipboard* tracked_clipboard() {
    QGuiApplication* app = gui_application();
    if (app == nullptr) return nullptr;
    QClipboard* board = QGuiApplication::clipboard();
    Tracking& t = tracking();
    // Connects once per application object. When the application goes, its child goes too, which
    // ends the connection and clears the QPointer, so the next call connects again.
    if (!t.context) {
        t.context = new QObject(app);
        QObject::connect(board, &QClipboard::changed, t.context, [board](QClipboard::Mode mode) {
            // The X11 mouse selection raises this signal as well; only the CLIPBOARD selection
            // counts as a copy.
            if (mode != QClipboard::Clipboard) return;
            Tracking& state = tracking();
            // Our own write is counted by the write itself, also when the
            // window system tells us about it afterwards.
            if (state.writing) return;
            // A late echo is known by all three: our data is still alive, we still own the
            // clipboard, and it holds that same object. Once another program copies, ownership is
            // lost and the change is counted.
            if (state.ours && board->ownsClipboard() && board->mimeData() == state.ours) return;
            g_change_count.fetch_add(1, std::memory_order_acq_rel);
            count_change();
        });
    }
    return board;
}

void set_part(QMimeData& data, const char* type,
              const std::optional<std::vector<std::uint8_t>>& part) {
    if (!part) return;
    data.setData(QString::fromLatin1(type), QByteArray(reinterpret_cast<const char*>(part->data()),
                                                       static_cast<qsizetype>(part->size())));
}

void set_known_parts(QMimeData& data, const ClipboardContents& contents) {
    if (contents.text) {
        const QByteArray utf8(contents.text->data(), static_cast<qsizetype>(contents.text->size()));
        // Stores the text under "text/plain"; the next line adds the same bytes under the charset
        // name, so a program asking for either finds it.
        data.setText(QString::fromUtf8(utf8));
        data.setData(QString::fromLatin1(kTextType), utf8);
    }
    set_part(data, kPngType, contents.png);
    set_part(data, kTiffType, contents.tiff);
    set_part(data, kRtfType, contents.rtf);
}

// Hands the data to the clipboard as our own write.
void write(QMimeData* data) {
    // Callers have checked for the UI thread, which also means an application exists and this is
    // not null. The clipboard takes ownership of `data`.
    QClipboard* board = tracked_clipboard();
    Tracking& t = tracking();
    t.writing = true;
    // The count this write produces: from 7, fetch_add returns 7 and both the counter and `count`
    // become 8. A poll that then reads 8 finds it equal to the last local write and stays silent.
    const std::int64_t count = g_change_count.fetch_add(1, std::memory_order_acq_rel) + 1;
    board->setMimeData(data, QClipboard::Clipboard);
    t.writing = false;
    // Set before control returns to the event loop, so an echo delivered later can be matched
    // against it.
    t.ours = data;
    g_last_local_write.store(count, std::memory_order_release);
    count_change();
}

std::optional<std::vector<std::uint8_t>> bytes_of(const QMimeData& data, const char* type) {
    const QString name = QString::fromLatin1(type);
    if (!data.hasFormat(name)) return std::nullopt;
    const QByteArray bytes = data.data(name);
    // A type offered without bytes is treated as not offered, so callers need no separate check
    // for empty images.
    if (bytes.isEmpty()) return std::nullopt;
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

enum class Flavor { Text, Png, Tiff, Rtf, Other };

Flavor flavor_of(const QString& type) {
    if (type == QLatin1String(kTextType) || type == QLatin1String(kPlainTextType))
        return Flavor::Text;
    if (type == QLatin1String(kPngType)) return Flavor::Png;
    if (type == QLatin1String(kTiffType)) return Flavor::Tiff;
    if (type == QLatin1String(kRtfType)) return Flavor::Rtf;
    return Flavor::Other;
}

QByteArray to_bytes(const std::vector<std::uint8_t>& part) {
    return QByteArray(reinterpret_cast<const char*>(part.data()),
                      static_cast<qsizetype>(part.size()));
}

// Clipboard data whose promised types are fetched from the session the first
// time a program asks for one of them. The clipboard owns it and deletes it
// when it is replaced, which drops the cache and the fetcher with it.
class PromisedMimeData final : public QMimeData {
  public:
    PromisedMimeData(ClipboardFlavors promised, std::shared_ptr<ClipboardFetch> fetcher)
        : promised_(promised), fetcher_(std::move(fetcher)) {}

    // Adds the promised types to those already stored, without duplicates. The list comes from the
    // flags alone, so asking what is on offer never starts a fetch.
    QStringList formats() const override {
        QStringList list = QMimeData::formats();
        auto add = [&list](const char* type) {
            const QString name = QString::fromLatin1(type);
            if (!list.contains(name)) list.append(name);
        };
        if (promised_.text) {
            add(kPlainTextType);
            add(kTextType);
        }
        if (promised_.png) add(kPngType);
        if (promised_.tiff) add(kTiffType);
        if (promised_.rtf) add(kRtfType);
        return list;
    }

    bool hasFormat(const QString& type) const override { return formats().contains(type); }

  protected:
    QVariant retrieveData(const QString& type, QMetaType preferred) const override {
        const Flavor flavor = flavor_of(type);
        // Parts that were stored when the object was built come from the base class; only promised
        // ones go to the fetcher.
        if (!is_promised(flavor)) return QMimeData::retrieveData(type, preferred);
        const std::optional<ClipboardContents> contents = fetched();
        if (!contents) return {};
        switch (flavor) {
            case Flavor::Text: {
                if (!contents->text) return {};
                const QByteArray utf8(contents->text->data(),
                                      static_cast<qsizetype>(contents->text->size()));
                // Qt asks for a string through text() and for bytes through data(); the answer
                // follows the requested type.
                if (preferred.id() == QMetaType::QString) return QString::fromUtf8(utf8);
                return utf8;
            }
            case Flavor::Png:
                return contents->png ? QVariant(to_bytes(*contents->png)) : QVariant();
            case Flavor::Tiff:
                return contents->tiff ? QVariant(to_bytes(*contents->tiff)) : QVariant();
            case Flavor::Rtf:
                return contents->rtf ? QVariant(to_bytes(*contents->rtf)) : QVariant();
            case Flavor::Other:
                break;
        }
        return {};
    }

  private:
    bool is_promised(Flavor flavor) const {
        switch (flavor) {
            case Flavor::Text:
                return promised_.text;
            case Flavor::Png:
                return promised_.png;
            case Flavor::Tiff:
                return promised_.tiff;
            case Flavor::Rtf:
                return promised_.rtf;
            case Flavor::Other:
                return false;
        }
        return false;
    }

    // The cached contents, or a fetch (with the mutex released: it may block
    // for a while) whose answer becomes the cache.
    std::optional<ClipboardContents> fetched() const {
        {
            std::lock_guard lock(mutex_);
            // One fetch serves every flavour: after a paste of the text, a request for the PNG is
            // answered from here.
            if (cached_) return cached_;
        }
        std::optional<ClipboardContents> contents = fetcher_->fetch();
        // A failed fetch is not cached, so the next request tries again.
        if (!contents) return std::nullopt;
        std::lock_guard lock(mutex_);
        cached_ = contents;
        return contents;
    }

    // Holds only flavours that were not stored as data, since a promised flavour hides a stored
    // part of the same type.
    ClipboardFlavors promised_;
    std::shared_ptr<ClipboardFetch> fetcher_;
    mutable std::mutex mutex_;
    mutable std::optional<ClipboardContents> cached_;
};

}  // namespace

bool on_ui_thread() {
    QGuiApplication* app = gui_application();
    return app != nullptr && QThread::currentThread() == app->thread();
}

std::int64_t change_count() {
    // Off the UI thread the count is only read; QClipboard must not be touched there.
    if (on_ui_thread()) tracked_clipboard();
    return g_change_count.load(std::memory_order_acquire);
}

std::int64_t last_local_write() {
    return g_last_local_write.load(std::memory_order_acquire);
}

ClipboardContents read_pasteboard_contents(const QMimeData& data) {
    ClipboardContents contents;
    // Text that is offered but empty stays present as an empty string, unlike the byte parts
    // below, which become absent. On promised data these reads can block in a fetch.
    if (data.hasText()) {
        const QByteArray utf8 = data.text().toUtf8();
        contents.text = std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    }
    contents.png = bytes_of(data, kPngType);
    contents.tiff = bytes_of(data, kTiffType);
    contents.rtf = bytes_of(data, kRtfType);
    return contents;
}

ClipboardFlavors available_flavors(const QMimeData& data) {
    ClipboardFlavors flavors;
    flavors.text = data.hasText();
    flavors.png = data.hasFormat(QString::fromLatin1(kPngType));
    flavors.tiff = data.hasFormat(QString::fromLatin1(kTiffType));
    flavors.rtf = data.hasFormat(QString::fromLatin1(kRtfType));
    return flavors;
}

runtime::Result<void, ClipboardError> write_contents(const ClipboardContents& contents) {
    if (!on_ui_thread()) return runtime::Err{ClipboardError::not_on_ui_thread()};
    // Clearing the user's clipboard for contents we cannot write would lose
    // it for nothing: refuse before touching it.
    if (contents.empty()) return runtime::Err{ClipboardError::rejected()};
    auto* data = new QMimeData;
    set_known_parts(*data, contents);
    write(data);
    return {};
}

runtime::Result<void, ClipboardError> set_clipboard_promises(
    const ClipboardContents& contents, ClipboardFlavors flavors,
    std::shared_ptr<ClipboardFetch> fetcher) {
    if (!on_ui_thread()) return runtime::Err{ClipboardError::not_on_ui_thread()};
    ClipboardFlavors promised;
    // Data already at hand wins over a promise: with text in `contents` and text and PNG in
    // `flavors`, only the PNG is promised.
    promised.text = flavors.text && !contents.text;
    promised.png = flavors.png && !contents.png;
    promised.tiff = flavors.tiff && !contents.tiff;
    promised.rtf = flavors.rtf && !contents.rtf;
    // Without a fetcher no promise could be kept, so only the parts in `contents` are written, and
    // with none of those the call is rejected.
    if (!fetcher) promised = ClipboardFlavors{};
    const bool any_promise = promised.text || promised.png || promised.tiff || promised.rtf;
    if (contents.empty() && !any_promise) return runtime::Err{ClipboardError::rejected()};
    auto* data = new PromisedMimeData(promised, std::move(fetcher));
    set_known_parts(*data, contents);
    write(data);
    return {};
}

runtime::Result<std::shared_ptr<PasteboardWatch>, ClipboardError> PasteboardWatch::create() {
    if (!on_ui_thread()) return runtime::Err{ClipboardError::not_on_ui_thread()};
    // Reading the count also starts the tracking. What the clipboard holds now counts as seen and
    // is not reported until something changes.
    return std::make_shared<PasteboardWatch>(change_count());
}

PasteboardWatch::PasteboardWatch(std::int64_t seen) : seen_(seen) {
    Watches& w = watches();
    std::lock_guard lock(w.mutex);
    w.all.push_back(this);
}

PasteboardWatch::~PasteboardWatch() {
    Watches& w = watches();
    std::lock_guard lock(w.mutex);
    std::erase(w.all, this);
}

void PasteboardWatch::poll(ClipboardSink& sink) {
    if (!on_ui_thread()) return;
    QClipboard* board = tracked_clipboard();
    const std::int64_t count = g_change_count.load(std::memory_order_acquire);
    // Marks the change as seen before anything is sent, so a copy that the sink refuses is not
    // tried again. Several changes between two polls give one report: seen 4, now 6, only the
    // current contents are offered.
    const std::int64_t previous = seen_.exchange(count, std::memory_order_acq_rel);
    // If a foreign copy is followed by our own write before the poll, the count equals our write
    // and nothing is sent, as the foreign data is already gone.
    if (count == previous || count == last_local_write()) return;

    const QMimeData* data = board->mimeData(QClipboard::Clipboard);
    if (data == nullptr) return;
    const ClipboardFlavors flavors = available_flavors(*data);
    // A copy with none of the four flavours, such as a custom type, is not reported.
    if (!flavors.text && !flavors.png && !flavors.tiff && !flavors.rtf) return;
    if (sink.send_offer(flavors)) return;
    ClipboardContents contents = read_pasteboard_contents(*data);
    // Can still be empty after a flavour was seen, for example when a PNG was offered with no
    // bytes.
    if (!contents.empty()) sink.send_contents(std::move(contents));
}

}  // namespace clipboard::linux_pasteboard
