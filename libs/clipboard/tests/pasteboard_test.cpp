// The clipboard layer against Qt's in-process clipboard: echo suppression,
// the flavours of a local copy, promises and their cache.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QMimeData>
#include <thread>

#include "clipboard/linux_pasteboard.hpp"
#include "clipboard/session.hpp"
#include "offscreen_app.hpp"
#include "support/fakes.hpp"

namespace {

using namespace clipboard_test;
namespace lp = clipboard::linux_pasteboard;
using clipboard::ClipboardErrorKind;

// Each test gets a watch created after the shared clipboard was cleared and pending events were
// handled, so the clearing itself is not taken for a local copy. The recording sink shows what a
// poll reports and can be told to refuse offers.
class PasteboardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        offscreen_app();
        QGuiApplication::clipboard()->clear();
        QCoreApplication::processEvents();
        auto created = lp::PasteboardWatch::create();
        ASSERT_TRUE(created.is_ok());
        watch = std::move(created).value();
    }

    // A copy made by something else in this process (a text field, say).
    static void local_copy(QMimeData* data) { QGuiApplication::clipboard()->setMimeData(data); }

    std::shared_ptr<lp::PasteboardWatch> watch;
    RecordingSink sink;
};

TEST_F(PasteboardTest, OwnWritesAreNotReportedButTheNextLocalCopyIsOnce) {
    // Written through the layer's own path, as contents from the host are. Reporting them would
    // send the host its own data back.
    ASSERT_TRUE(clipboard::session::set_local(text_contents("from host")).is_ok());
    watch->poll(sink);
    EXPECT_TRUE(sink.offers.empty());

    auto fetch = std::make_shared<CountingFetch>();
    ClipboardFlavors png;
    png.png = true;
    // Promises are a separate way of writing and must be recognised as the layer's own as well.
    ASSERT_TRUE(lp::set_clipboard_promises({}, png, fetch).is_ok());
    watch->poll(sink);
    EXPECT_TRUE(sink.offers.empty());

    // The clipboard takes ownership of the QMimeData, so the test must not delete it.
    auto* data = new QMimeData;
    data->setText("typed here");
    local_copy(data);
    watch->poll(sink);
    watch->poll(sink);  // unchanged count: nothing more
    ASSERT_EQ(sink.offers.size(), 1u);
    EXPECT_TRUE(sink.offers[0].text);
    EXPECT_FALSE(sink.offers[0].png);
    // The sink accepted the offer, so the data itself is not sent along.
    EXPECT_TRUE(sink.contents_sent.empty());
    EXPECT_EQ(fetch->calls, 0);
}

TEST_F(PasteboardTest, RefusedOfferSendsTheWholeContents) {
    // Stands for a host that does not take lazy offers: send_offer answers false and the poll must
    // fall back to sending everything.
    sink.accept_offers = false;
    auto* data = new QMimeData;
    data->setData("image/png", QByteArray("\x89PNG-bytes", 10));
    // The explicit length of 4 keeps the closing zero byte, which a plain C string would lose.
    data->setData("image/tiff", QByteArray("II*\0", 4));
    local_copy(data);
    watch->poll(sink);
    // The refused offer is recorded too, which shows that the offer is tried first and the
    // contents follow.
    ASSERT_EQ(sink.offers.size(), 1u);
    ClipboardFlavors images;
    images.png = true;
    images.tiff = true;
    EXPECT_EQ(sink.offers[0], images);
    ASSERT_EQ(sink.contents_sent.size(), 1u);
    const ClipboardContents& sent = sink.contents_sent[0];
    // Flavours missing from the copy must stay unset, so the receiver can tell them from empty
    // data.
    EXPECT_FALSE(sent.text);
    EXPECT_FALSE(sent.rtf);
    EXPECT_EQ(sent.png,
              std::vector<std::uint8_t>({0x89, 'P', 'N', 'G', '-', 'b', 'y', 't', 'e', 's'}));
    EXPECT_EQ(sent.tiff, std::vector<std::uint8_t>({'I', 'I', '*', 0}));
}

TEST_F(PasteboardTest, CopyOfUnknownFlavoursIsNotReported) {
    auto* data = new QMimeData;
    // None of the four known flavours is present, so there is nothing to offer and nothing to send
    // in its place.
    data->setData("application/x-something", "x");
    local_copy(data);
    watch->poll(sink);
    EXPECT_TRUE(sink.offers.empty());
    EXPECT_TRUE(sink.contents_sent.empty());
}

TEST_F(PasteboardTest, EmptyContentsAreRejectedAndLeaveTheClipboardAlone) {
    QGuiApplication::clipboard()->setText("keep me");
    // The check has to come before the clipboard is touched; otherwise a useless update would wipe
    // what the user had copied.
    const auto written = clipboard::session::set_local({});
    ASSERT_TRUE(written.is_err());
    EXPECT_EQ(written.error().to_string(), "the clipboard rejected the remote contents");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "keep me");

    // Promising nothing, with no known contents and no flavours, is rejected in the same way.
    const auto promised =
        lp::set_clipboard_promises({}, ClipboardFlavors{}, std::make_shared<CountingFetch>());
    ASSERT_TRUE(promised.is_err());
    EXPECT_EQ(promised.error().kind, ClipboardErrorKind::Rejected);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "keep me");
}

TEST_F(PasteboardTest, AllFourPartsAreWrittenAndReadBack) {
    ClipboardContents all;
    all.text = "grüße";
    all.png = std::vector<std::uint8_t>{1, 2, 3};
    all.tiff = std::vector<std::uint8_t>{4, 5};
    all.rtf = std::vector<std::uint8_t>{'{', '}'};
    ASSERT_TRUE(clipboard::session::set_local(all).is_ok());
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    EXPECT_TRUE(data->hasFormat(lp::kTextType));
    // The text is stored as UTF-8: c3 bc and c3 9f are the two letters outside ASCII. The literal
    // is split because the "e" would otherwise be read as part of the hex escape before it.
    EXPECT_EQ(data->data(lp::kTextType), QByteArray("gr\xc3\xbc\xc3\x9f"
                                                    "e"));
    // Comparing the whole struct also catches a part that comes back under the wrong flavour.
    EXPECT_EQ(clipboard::session::read_local(), std::optional<ClipboardContents>(all));
}

TEST_F(PasteboardTest, PromisesWriteWhatIsKnownAndFetchTheRestOnceOnDemand) {
    auto fetch = std::make_shared<CountingFetch>();
    ClipboardContents answer;
    // The text is already known when the promise is made, so the fetched one must not replace it.
    answer.text = "ignored: already written";
    answer.png = std::vector<std::uint8_t>{9, 9};
    answer.rtf = std::vector<std::uint8_t>{'r'};
    fetch->answer = answer;
    ClipboardFlavors offered;
    offered.text = true;
    offered.png = true;
    offered.rtf = true;
    ASSERT_TRUE(lp::set_clipboard_promises(text_contents("known"), offered, fetch).is_ok());

    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    EXPECT_TRUE(data->hasFormat(lp::kPngType));
    EXPECT_TRUE(data->hasFormat(lp::kRtfType));
    // TIFF was not offered, so it is not announced and no paste can ask for it.
    EXPECT_FALSE(data->hasFormat(lp::kTiffType));
    EXPECT_EQ(data->text(), "known");
    // Listing formats and reading the known text must not fetch, since a fetch can block the UI
    // thread.
    EXPECT_EQ(fetch->calls, 0);

    EXPECT_EQ(data->data(lp::kPngType), QByteArray("\x09\x09", 2));
    // Comes from the answer fetched for the PNG above. One fetch serves all promised flavours, and
    // repeated reads as well.
    EXPECT_EQ(data->data(lp::kRtfType), QByteArray("r"));
    EXPECT_EQ(data->data(lp::kPngType), QByteArray("\x09\x09", 2));
    EXPECT_EQ(fetch->calls, 1);
}

TEST_F(PasteboardTest, PromiseWithoutAnAnswerProvidesNothingAndAsksAgainLater) {
    auto fetch = std::make_shared<CountingFetch>();
    ClipboardFlavors png;
    png.png = true;
    ASSERT_TRUE(lp::set_clipboard_promises({}, png, fetch).is_ok());
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    // The fake has no answer yet, so the paste gets empty data.
    EXPECT_TRUE(data->data(lp::kPngType).isEmpty());
    EXPECT_EQ(fetch->calls, 1);
    fetch->answer = ClipboardContents{};
    fetch->answer->png = std::vector<std::uint8_t>{7};
    // A failed fetch must not be remembered. The same promise asks again, this time gets {7}, and
    // the count goes to 2.
    EXPECT_EQ(data->data(lp::kPngType), QByteArray("\x07", 1));
    EXPECT_EQ(fetch->calls, 2);
}

TEST_F(PasteboardTest, OffTheUiThreadEverythingRefusesOrDoesNothing) {
    QGuiApplication::clipboard()->setText("local");
    std::optional<clipboard::ClipboardError> write_error, watch_error;
    std::optional<ClipboardContents> read;
    bool read_done = false;
    // Tries every entry point from a thread that is not the UI thread. Writing and creating a
    // watch return errors; reading and polling have no error to return and give nothing.
    std::thread other([&] {
        auto w = clipboard::session::set_local(text_contents("x"));
        if (w.is_err()) write_error = w.error();
        auto c = lp::PasteboardWatch::create();
        if (c.is_err()) watch_error = c.error();
        read = clipboard::session::read_local();
        watch->poll(sink);
        read_done = true;
    });
    other.join();
    ASSERT_TRUE(write_error);
    EXPECT_EQ(write_error->to_string(), "clipboard access must run on the UI thread");
    ASSERT_TRUE(watch_error);
    EXPECT_EQ(watch_error->kind, ClipboardErrorKind::NotOnUiThread);
    // An empty read is also its starting value, so this flag shows that the calls were really made
    // and returned.
    EXPECT_TRUE(read_done);
    EXPECT_FALSE(read);
    EXPECT_TRUE(sink.offers.empty());
    // The refused write of "x" must leave the earlier text in place.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "local");
}

}  // namespace
