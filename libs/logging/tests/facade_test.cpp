// Events through the facade, observed with the capture facility.

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/capture.hpp"
#include "logging/log.hpp"
#include "logging/setup.hpp"

namespace demo {
// Has a to_string() in its own namespace, so its field renders as quoted text, here "running".
enum class Phase { Handshake, Running };
inline std::string_view to_string(Phase p) {
    return p == Phase::Handshake ? "handshake" : "running";
}
// Has no to_string(), so its field falls back to the underlying number, 7.
enum class Plain { A = 7 };
}  // namespace demo

namespace logging {
namespace {

// Installs a default filter without stderr output before and after each test, because the pipeline
// is process-wide. Otherwise a filter marked as the environment's in one test would make
// set_verbose() do nothing in the next.
class Facade : public ::testing::Test {
  protected:
    void SetUp() override {
        init(Options{.filter = Filter(), .from_environment = false, .stderr_output = false});
    }
    void TearDown() override { init(Options{.filter = Filter(), .stderr_output = false}); }
};

TEST_F(Facade, FieldsRenderAsKeyEqualsValue) {
    testing::Capture capture;
    const std::string host = "example.org";
    info("vnc_engine::session", "connected", field("host", host), field("port", 5900),
         field("delta", -3), field("big", std::uint64_t{18446744073709551615u}), field("tls", true),
         field("ratio", 0.5), field("phase", demo::Phase::Running), field("plain", demo::Plain::A),
         raw_field("status", "0x0000001f"),
         field("error", std::make_error_code(std::errc::connection_refused)));
    auto e = capture.find("vnc_engine::session", "connected");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->level, Level::Info);
    // field() gives the rendered value with its quotes, while text_field() gives back the original
    // text.
    EXPECT_EQ(e->field("host"), "\"example.org\"");
    EXPECT_EQ(e->text_field("host"), "example.org");
    EXPECT_EQ(e->field("port"), "5900");
    EXPECT_EQ(e->field("delta"), "-3");
    EXPECT_EQ(e->field("big"), "18446744073709551615");
    EXPECT_EQ(e->field("tls"), "true");
    EXPECT_EQ(e->field("ratio"), "0.5");
    EXPECT_EQ(e->field("phase"), "\"running\"");
    EXPECT_EQ(e->field("plain"), "7");
    EXPECT_EQ(e->field("status"), "0x0000001f");
    EXPECT_EQ(e->text_field("error"),
              std::make_error_code(std::errc::connection_refused).message());
    // rfind() with position 0 can match only at the start, so this is a prefix test. A captured
    // line has neither the time stamp nor the level padding.
    EXPECT_EQ(
        e->line.rfind("INFO vnc_engine::session: connected host=\"example.org\" port=5900 ", 0), 0u)
        << e->line;
}

TEST_F(Facade, HostTextCannotForgeLinesOrFields) {
    testing::Capture capture;
    // The quote could end the field early, the newline could start a second line, and the final
    // backslash could swallow the closing quote.
    const std::string hostile = "evil\"\nERROR fake: injected x=\"1\\";
    warn("vnc_engine::session", "name\nsecond line", field("name", hostile));
    // The lookup uses the real newline, because the capture keeps the message unescaped; only the
    // line holds the two characters \n.
    auto e = capture.find("vnc_engine::session", "name\nsecond line");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->line.find('\n'), std::string::npos) << e->line;
    EXPECT_EQ(e->field("name"), "\"evil\\\"\\nERROR fake: injected x=\\\"1\\\\\"");
    EXPECT_EQ(e->text_field("name"), hostile) << "escaping is reversible";
    EXPECT_NE(e->line.find("name\\nsecond line"), std::string::npos);
    // These are bytes without a short escape: 0x01 lies below 0x20, and 0x7f is the one control
    // byte above that range. The hex form has no leading zeros.
    const std::string control("a\x01\x7f", 3);
    info("t", "m", field("c", control));
    EXPECT_EQ(capture.find("t", "m")->field("c"), "\"a\\u{1}\\u{7f}\"");
}

TEST_F(Facade, SpansNestAndPrefixTheLine) {
    testing::Capture capture;
    Span session("session", field("id", 3), field("host", "h"));
    Span connect = session.child("connect");
    info(connect, "vnc_engine::session", "handshake done", field("version", "3.8"));
    auto e = capture.find("vnc_engine::session", "handshake done");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->span, "session{id=3 host=\"h\"}:connect");
    EXPECT_EQ(e->line,
              "INFO session{id=3 host=\"h\"}:connect: vnc_engine::session: handshake done "
              "version=\"3.8\"");
    EXPECT_TRUE(Span().empty());
    // A span is a value: another thread may log with it.
    std::thread other([connect] { debug(connect, "vnc_engine::io", "read", field("bytes", 12)); });
    // Joining first makes sure that the event is recorded before it is looked up.
    other.join();
    EXPECT_EQ(capture.find("vnc_engine::io", "read")->span, "session{id=3 host=\"h\"}:connect");
}

// Counts its own conversions to text. The counter is reached by pointer, so that copies of the
// object add to the same number.
struct Counted {
    int* renders;
    std::string to_string() const {
        ++*renders;
        return "rendered";
    }
};

TEST_F(Facade, FilteredOutEventsRenderNothing) {
    testing::Capture capture("info");  // the capture lets through what the live filter does
    int renders = 0;
    int evaluated = 0;
    auto expensive = [&] {
        ++evaluated;
        return std::string("message");
    };
    // The function call evaluates its arguments but must not render the field. The macro on the
    // next line must not even evaluate its message, so both counters stay at 0.
    debug("vnc_engine::decode", "rect", field("detail", Counted{&renders}));
    VC_LOG_DEBUG("vnc_engine::decode", expensive(), field("detail", Counted{&renders}));
    EXPECT_EQ(renders, 0);
    EXPECT_EQ(evaluated, 0);
    EXPECT_FALSE(enabled(Level::Debug, "vnc_engine::decode"));

    // The event passes both the live filter and the capture, yet the message is evaluated and the
    // field rendered just once.
    VC_LOG(Level::Warn, "vnc_engine::decode", expensive(), field("detail", Counted{&renders}));
    EXPECT_EQ(renders, 1);
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(capture.count("vnc_engine::decode", "message"), 1u);
}

TEST_F(Facade, CaptureSeesWhatItsOwnFilterAllowsAndStopsWhenGone) {
    {
        // The live filter does not let trace through, so these trace events are seen only because
        // the capture asks for them.
        testing::Capture capture("vnc_engine=trace");
        trace("vnc_engine::decode", "tile");
        trace("rdp_engine", "pdu");
        info("rdp_engine", "connected");
        EXPECT_TRUE(capture.contains(Level::Trace, "vnc_engine::decode", "tile"));
        EXPECT_FALSE(capture.contains(Level::Trace, "rdp_engine", "pdu"));
        EXPECT_FALSE(capture.contains(Level::Info, "rdp_engine", "connected"))
            << "without a bare level the capture takes only errors elsewhere";
    }
    // Leaving the block ends the capture, which takes its trace level out of the decision again.
    EXPECT_FALSE(enabled(Level::Trace, "vnc_engine::decode"))
        << "a capture's level does not outlive it";
}

TEST_F(Facade, SetVerboseSwitchesTheLiveFilterUnlessItCameFromTheEnvironment) {
    // The capture stays at info, so the debug results below depend on the live filter alone.
    testing::Capture capture("info");
    set_verbose(true);
    EXPECT_TRUE(enabled(Level::Debug, "vnc_engine::session"));
    EXPECT_TRUE(enabled(Level::Debug, "connection_store"));
    // This target is not named in the verbose directives, so it stays at their bare level, info.
    EXPECT_FALSE(enabled(Level::Debug, "rfb_protocol"));
    auto e = capture.find("vellicast::logging", "log level set");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->field("verbose"), "true");
    set_verbose(false);
    EXPECT_FALSE(enabled(Level::Debug, "vnc_engine::session"));
    // One event comes from each switch; the quiet filter still lets info through, so the second is
    // logged too.
    EXPECT_EQ(capture.count("vellicast::logging", "log level set"), 2u);

    auto env = Filter::parse("warn");
    // The flag stands in for a real environment variable, which the test then need not set.
    init(Options{
        .filter = std::move(env).value(), .from_environment = true, .stderr_output = false});
    capture.clear();
    set_verbose(true);
    // Asks the live filter directly: enabled() would also say yes for the capture, which takes
    // info.
    EXPECT_FALSE(current_filter().enabled(Level::Info, "vnc_engine::session"))
        << "the environment's filter holds";
    EXPECT_TRUE(filter_from_env());
    EXPECT_EQ(capture.count("vellicast::logging", "log level set"), 0u);
}

// Both verbose settings and the capture let info through, so no tick may be lost whichever filter
// is live at that moment: 4 threads times 500 events make 2000.
TEST_F(Facade, ManyThreadsLogWhileTheFilterIsSwapped) {
    testing::Capture capture("info");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) {
            set_verbose(true);
            set_verbose(false);
        }
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t)
        loggers.emplace_back([t] {
            for (int i = 0; i < 500; ++i)
                info("vnc_engine::session", "tick", field("thread", t), field("i", i));
        });
    // The loggers are joined before stop is set, so that the filter keeps changing for as long as
    // events are sent.
    for (auto& l : loggers) l.join();
    stop = true;
    swapper.join();
    EXPECT_EQ(capture.count("vnc_engine::session", "tick"), 2000u);
}

}  // namespace
}  // namespace logging
