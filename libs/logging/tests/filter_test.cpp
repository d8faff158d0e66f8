/*
 * Checks how a directive text becomes a Filter and which events that filter lets through. Most
 * checks parse a text and ask `enabled` with a level and a target; others look at the normalised
 * text and the most verbose level. The choice between two environment values and the built-in
 * verbose list rest on the same parsing, so a change to the grammar can show up in several tests
 * at once.
 */
#include "logging/filter.hpp"

#include <gtest/gtest.h>

namespace logging {
namespace {

struct MatchCase {
    const char* directives;
    const char* target;
    Level level;
    bool enabled;
};

// Of the directives whose target covers the event's target, the longest decides alone. For
// vnc_engine::decode::zrle both vnc_engine=debug and vnc_engine::decode=off match; the longer one
// wins and even an error is refused.
TEST(Filter, LongestModulePathPrefixDecides) {
    const MatchCase cases[] = {
        {"info", "vnc_engine::session", Level::Info, true},
        {"info", "vnc_engine::session", Level::Debug, false},
        {"info,vnc_engine=debug", "vnc_engine", Level::Debug, true},
        {"info,vnc_engine=debug", "vnc_engine::session", Level::Debug, true},
        {"info,vnc_engine=debug", "vnc_engine::session", Level::Trace, false},
        {"info,vnc_engine=debug", "vnc_engine_extra", Level::Debug, false},  // not a sub-path
        {"info,vnc_engine=debug", "vnc", Level::Debug, false},
        {"info,vnc_engine=debug", "rdp_engine", Level::Debug, false},
        {"warn,vnc_engine=debug,vnc_engine::decode=off", "vnc_engine::decode::zrle", Level::Error,
         false},
        {"warn,vnc_engine=debug,vnc_engine::decode=off", "vnc_engine::session", Level::Debug, true},
        {"warn,vnc_engine=debug,vnc_engine::decode=off", "connection_store", Level::Info, false},
        {"vnc_engine::decode=off,vnc_engine=debug,warn", "vnc_engine::decode", Level::Error,
         false},                                              // order of directives does not matter
        {"vnc_engine", "vnc_engine::x", Level::Trace, true},  // bare target: everything
        {"vnc_engine=debug", "other", Level::Warn, false},    // no bare level: error and up
        {"vnc_engine=debug", "other", Level::Error, true},
        {"off", "anything", Level::Error, false},
        {"TRACE", "anything", Level::Trace, true},
        {"4", "x", Level::Debug, true},
        {"4", "x", Level::Trace, false},
        {" info , vnc_engine = debug ,", "vnc_engine", Level::Debug, true},
        {"info,a=debug,a=warn", "a", Level::Info, false},  // the later one for a target wins
    };
    for (const auto& c : cases) {
        auto filter = Filter::parse(c.directives);
        ASSERT_TRUE(filter.is_ok()) << c.directives;
        EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
            << "\"" << c.directives << "\" " << c.target << " " << to_string(c.level);
    }
}

// A text without one real directive is an error, although an empty piece beside a real one is
// skipped, as the trailing comma in the table above shows.
TEST(Filter, RejectsWhatDoesNotParse) {
    // (A lone word is a target, as in "vnc_engine": it parses.)
    for (const char* bad : {"", " , ", "vnc_engine=loud", "=debug", "vnc engine=debug", "a::=debug",
                            "::a=debug", "a:b=debug", "vnc_engine[span]=debug", "a=debug=x"}) {
        EXPECT_TRUE(Filter::parse(bad).is_err()) << "\"" << bad << "\"";
    }
}

TEST(Filter, MostVerboseAndNormalisedText) {
    auto f = Filter::parse("warn,vnc_engine::decode=trace,vnc_engine=debug");
    ASSERT_TRUE(f.is_ok());
    // The widest level among the directives counts: trace for one sub-path is enough, though the
    // bare level is warn.
    EXPECT_EQ(f->most_verbose(), LevelFilter::Trace);
    // The bare level comes first and the shorter target before the longer one, although the input
    // named them the other way round.
    EXPECT_EQ(f->to_string(), "warn,vnc_engine=debug,vnc_engine::decode=trace");
    EXPECT_EQ(Filter().to_string(), "info");
    EXPECT_EQ(Filter().most_verbose(), LevelFilter::Info);
}

TEST(Filter, EnvironmentChoiceFallsBackInOrder) {
    struct Case {
        const char* vellicast_log;
        const char* spdlog_level;
        const char* source;
        bool from_environment;
        bool debug_for_vnc;
    };
    // The first value that parses is used. In the second row the first text fails, so SPDLOG_LEVEL
    // decides; a null, empty or unparsable value falls through in the same way, at last to the
    // default.
    const Case cases[] = {
        {"info,vnc_engine=debug", "error", "VELLICAST_LOG", true, true},
        {"not a filter!", "debug", "SPDLOG_LEVEL", true, true},
        {nullptr, "warn", "SPDLOG_LEVEL", true, false},
        {"not a filter!", nullptr, "default", false, false},
        {"", "bad level", "default", false, false},
        {nullptr, nullptr, "default", false, false},
    };
    for (const auto& c : cases) {
        auto choice = choose_filter(c.vellicast_log, c.spdlog_level);
        EXPECT_EQ(choice.source, c.source);
        EXPECT_EQ(choice.from_environment, c.from_environment) << c.source;
        // Proves that the filter belongs to the named source: in the first row "error" would have
        // refused this debug event.
        EXPECT_EQ(choice.filter.enabled(Level::Debug, "vnc_engine::session"), c.debug_for_vnc);
    }
}

TEST(Filter, VerboseListCoversTheApplicationEnginesMediaDiscoveryAndStore) {
    auto verbose = Filter::parse(verbose_directives());
    ASSERT_TRUE(verbose.is_ok());
    for (const char* target :
         {"vellicast", "vellicast::app", "vnc_engine::session", "rdp_engine::egfx", "apple_media",
          "media_linux::presenter", "bonjour_discovery", "lan_discovery", "connection_store"}) {
        EXPECT_TRUE(verbose->enabled(Level::Debug, target)) << target;
        EXPECT_FALSE(verbose->enabled(Level::Trace, target)) << target;
    }
    // This target is not raised to debug, but the list still carries a level that lets its info
    // events through.
    EXPECT_FALSE(verbose->enabled(Level::Debug, "rfb_protocol"));
    EXPECT_TRUE(verbose->enabled(Level::Info, "rfb_protocol"));
    EXPECT_EQ(quiet_directives(), "info");
}

}  // namespace
}  // namespace logging
