#pragma once
// Capturing events in tests.
//
//   logging::testing::Capture capture;            // everything from trace up
//   code_under_test();
//   EXPECT_TRUE(capture.contains(logging::Level::Warn, "vnc_engine::session",
//                                "the server closed the connection"));
//   auto e = capture.find("connection_store", "saved");
//   EXPECT_EQ(e->field("count"), "3");
//
// While a capture exists it receives every event its own filter lets
// through, whatever the live filter says (events it lets through that the
// live filter rejects are not written anywhere else). Captures are
// process-wide: events from every thread are recorded.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/filter.hpp"
#include "logging/log.hpp"

namespace logging::testing {

struct CapturedEvent {
    Level level;
    std::string target;
    std::string message;
    std::string span;  // "outer{a=1}:inner", empty without one
    std::vector<std::pair<std::string, std::string>> fields;  // rendered values
    std::string line;  // the event as written, without time stamp and colours

    // A field's rendered value (strings keep their quotes), or nullopt.
    std::optional<std::string> field(std::string_view key) const;
    // A text field's value without quotes and escapes undone, or nullopt.
    std::optional<std::string> text_field(std::string_view key) const;
};

class Capture {
  public:
    explicit Capture(std::string_view directives = "trace");
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<CapturedEvent> events() const;
    std::vector<std::string> lines() const;
    void clear();

    bool contains(Level level, std::string_view target, std::string_view message) const;
    // The first event with this target and message.
    std::optional<CapturedEvent> find(std::string_view target, std::string_view message) const;
    std::size_t count(std::string_view target, std::string_view message) const;

    // For the pipeline.
    bool wants(Level level, std::string_view target) const noexcept;
    void record(CapturedEvent event);
    const Filter& filter() const noexcept { return filter_; }

  private:
    Filter filter_;
    mutable std::mutex mutex_;
    std::vector<CapturedEvent> events_;
};

}  // namespace logging::testing
