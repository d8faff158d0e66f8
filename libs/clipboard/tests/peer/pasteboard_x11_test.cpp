// The clipboard layer on the real X CLIPBOARD selection, with xclip as the
// other program: its copies are noticed and reported, our writes reach it
// and are not echoed back, and promised data is fetched only when it asks.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>
#include <cstdlib>
#include <functional>

#include "clipboard/linux_pasteboard.hpp"
#include "clipboard/session.hpp"
#include "support/fakes.hpp"
#include "test_support/peers.hpp"
#include "test_support/qt_x_environment.hpp"

namespace {

using namespace clipboard_test;
namespace lp = clipboard::linux_pasteboard;

// Registered while the program's static objects are built, so the environment exists before the
// first test runs. GoogleTest owns and deletes it; the call returns only the base type, and the
// cast makes app() reachable for SetUp.
auto* const g_environment = static_cast<test_support::QtXEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new test_support::QtXEnvironment()));

using test_support::wait_until;

struct Output {
    // Stays -1 when xclip did not start, ran out of time or crashed, so a check for 0 catches all
    // three.
    int exit_code = -1;
    QByteArray bytes;
};

// Runs `xclip -o` while our event loop keeps serving the selection.
Output paste(const QStringList& extra = {}) {
    QProcess xclip;
    xclip.start("xclip", QStringList{"-o", "-selection", "clipboard"} + extra);
    Output out;
    if (!xclip.waitForStarted(30000)) return out;
    // The wait has to keep events running: this process may own the selection, and a blocking
    // waitForFinished would leave xclip's request unanswered until the timeout.
    wait_until([&] { return xclip.state() == QProcess::NotRunning; }, 60'000);
    if (xclip.state() != QProcess::NotRunning) {
        xclip.kill();
        xclip.waitForFinished();
        return out;
    }
    // exitCode() means nothing after a crash, so a crash is mapped to -1.
    out.exit_code = xclip.exitStatus() == QProcess::NormalExit ? xclip.exitCode() : -1;
    out.bytes = xclip.readAllStandardOutput();
    return out;
}

class PasteboardX11Test : public ::testing::Test {
  protected:
    void SetUp() override {
        VC_REQUIRE_PROGRAM("xclip");
        ASSERT_NE(g_environment->app(), nullptr);
        auto created = lp::PasteboardWatch::create();
        ASSERT_TRUE(created.is_ok());
        watch = std::move(created).value();
    }
    void TearDown() override {
        if (copier.state() != QProcess::NotRunning) {
            copier.kill();
            copier.waitForFinished();
        }
    }

    // xclip takes the clipboard with `data` under `type` and serves it.
    void copy_elsewhere(const QByteArray& data, const QString& type) {
        // A QProcess runs one program at a time, so the previous owner of the selection must be
        // gone before the next start.
        if (copier.state() != QProcess::NotRunning) {
            copier.kill();
            copier.waitForFinished();
        }
        // With -quiet xclip stays in the foreground. Otherwise it would fork, and copier could no
        // longer see or kill the process that serves the selection.
        copier.start("xclip", {"-selection", "clipboard", "-quiet", "-t", type, "-i"});
        ASSERT_TRUE(copier.waitForStarted(30000));
        copier.write(data);
        // xclip reads its input to the end before it takes the selection, so without this close
        // nothing would be copied.
        copier.closeWriteChannel();
    }

    // Polls until the sink heard something.
    bool poll_until_reported(RecordingSink& sink) {
        // Needs a sink without offers: an earlier one would end the wait at once. False means the
        // wait ran out.
        return wait_until([&] {
            watch->poll(sink);
            return !sink.offers.empty();
        });
    }

    std::shared_ptr<lp::PasteboardWatch> watch;
    QProcess copier;
};

// Eight signature bytes and eleven of filler make 19. It is no decodable image, so it arrives
// equal only if the bytes are passed on untouched.
const QByteArray kPng("\x89PNG\r\n\x1a\n-not-really", 19);

TEST_F(PasteboardX11Test, AnotherProgramsCopiesAreReportedOnceWithTheirFlavours) {
    RecordingSink sink;
    copy_elsewhere("hello from xclip", "UTF8_STRING");
    ASSERT_TRUE(poll_until_reported(sink));
    ASSERT_EQ(sink.offers.size(), 1u);
    EXPECT_TRUE(sink.offers[0].text);
    EXPECT_FALSE(sink.offers[0].png);
    // Gives late selection events time to arrive; a repeated report would raise the count to 2.
    QTest::qWait(100);
    watch->poll(sink);
    EXPECT_EQ(sink.offers.size(), 1u);

    RecordingSink whole;
    // The sink still records the offer but answers false, and the watch must then send the
    // contents themselves.
    whole.accept_offers = false;
    copy_elsewhere(kPng, "image/png");
    ASSERT_TRUE(poll_until_reported(whole));
    ClipboardFlavors png;
    png.png = true;
    EXPECT_EQ(whole.offers[0], png);
    ASSERT_EQ(whole.contents_sent.size(), 1u);
    EXPECT_FALSE(whole.contents_sent[0].text);
    EXPECT_EQ(whole.contents_sent[0].png, std::vector<std::uint8_t>(kPng.begin(), kPng.end()));
}

TEST_F(PasteboardX11Test, OurWritesReachOtherProgramsAndAreNotEchoed) {
    clipboard::ClipboardContents contents;
    // The literal is split because 'e' is a hex digit and would otherwise be read as part of the
    // escape \x9f.
    contents.text =
        "gr\xc3\xbc\xc3\x9f"
        "e vom Host";
    contents.png = std::vector<std::uint8_t>(kPng.begin(), kPng.end());
    ASSERT_TRUE(clipboard::session::set_local(contents).is_ok());

    const Output text = paste();
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_EQ(text.bytes.toStdString(), *contents.text);
    const Output image = paste({"-t", "image/png"});
    EXPECT_EQ(image.exit_code, 0);
    EXPECT_EQ(image.bytes, kPng);

    RecordingSink sink;
    QTest::qWait(100);
    watch->poll(sink);
    EXPECT_TRUE(sink.offers.empty());
    EXPECT_EQ(clipboard::session::read_local(), std::optional(contents));
}

TEST_F(PasteboardX11Test, PromisedDataIsFetchedOnlyWhenAnotherProgramAsks) {
    auto fetch = std::make_shared<CountingFetch>();
    // Holds both flavours, so one fetch can serve the text request and the later PNG request.
    clipboard::ClipboardContents answer;
    answer.text = "promised text";
    answer.png = std::vector<std::uint8_t>(kPng.begin(), kPng.end());
    fetch->answer = answer;
    ClipboardFlavors offered;
    offered.text = true;
    offered.png = true;
    ASSERT_TRUE(lp::set_clipboard_promises({}, offered, fetch).is_ok());
    // Time for an eager fetch to show itself: announcing the flavours alone must leave the count
    // at 0.
    QTest::qWait(200);
    EXPECT_EQ(fetch->calls, 0);

    const Output text = paste();
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_EQ(text.bytes, QByteArray("promised text"));
    EXPECT_EQ(fetch->calls, 1);
    const Output image = paste({"-t", "image/png"});
    EXPECT_EQ(image.bytes, kPng);
    EXPECT_EQ(fetch->calls, 1);  // served from the first fetch

    RecordingSink sink;
    watch->poll(sink);
    EXPECT_TRUE(sink.offers.empty());
}

TEST_F(PasteboardX11Test, APromiseWithoutAnAnswerGivesThePastingProgramNothing) {
    // answer stays unset, so fetch() returns nothing although text is offered.
    auto fetch = std::make_shared<CountingFetch>();
    ClipboardFlavors offered;
    offered.text = true;
    ASSERT_TRUE(lp::set_clipboard_promises({}, offered, fetch).is_ok());
    const Output text = paste();
    // Shows that the request did reach the promise; paste() also returns empty bytes when xclip
    // fails to run.
    EXPECT_EQ(fetch->calls, 1);
    // Qt answers the request with an empty property rather than a refusal.
    EXPECT_TRUE(text.bytes.isEmpty());
}

}  // namespace
