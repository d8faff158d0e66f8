/*
 * Keeps log events in memory so that tests can query them. A Capture registers with the
 * process-wide pipeline when constructed and leaves it when destroyed; in between, record appends
 * events in arrival order. One mutex guards the list, and the queries hand out copies, so their
 * results outlive a later clear or the capture itself. Text fields are stored in rendered form and
 * unquoted only on request.
 */
#include "logging/capture.hpp"

#include <algorithm>

#include "pipeline.hpp"

namespace logging::testing {

namespace {

// Directives that do not parse are replaced by "trace", so a mistyped filter captures more than
// intended instead of failing the test.
Filter parse_or_trace(std::string_view directives) {
    auto parsed = Filter::parse(directives);
    if (parsed.is_ok()) return std::move(parsed).value();
    return std::move(Filter::parse("trace")).value();
}

// Undoes the quoting of a rendered text field.
std::optional<std::string> unquote(const std::string& rendered) {
    // An unquoted value such as 3 is not text and gives nullopt. The size test keeps a lone quote
    // from counting as both the opening and the closing one.
    if (rendered.size() < 2 || rendered.front() != '"' || rendered.back() != '"')
        return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i + 1 < rendered.size(); ++i) {
        char c = rendered[i];
        // The bound keeps the closing quote from being read as the escaped character.
        if (c == '\\' && i + 2 < rendered.size()) {
            const char next = rendered[++i];
            switch (next) {
                case 'n':
                    c = '\n';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case 't':
                    c = '\t';
                    break;
                case 'u': {
                    // \u{hex}
                    const auto close = rendered.find('}', i);
                    if (i + 1 < rendered.size() && rendered[i + 1] == '{' &&
                        close != std::string::npos) {
                        c = static_cast<char>(
                            std::stoi(rendered.substr(i + 2, close - i - 2), nullptr, 16));
                        i = close;
                    }
                    break;
                }
                // Covers the escaped quote and backslash, which stand for themselves.
                default:
                    c = next;
            }
        }
        out += c;
    }
    return out;
}

}  // namespace

// With duplicate keys the first one wins.
std::optional<std::string> CapturedEvent::field(std::string_view key) const {
    for (const auto& [k, v] : fields)
        if (k == key) return v;
    return std::nullopt;
}

// Gives nullopt for a missing key and also for a value that is not quoted, so read numbers and
// bools with field().
std::optional<std::string> CapturedEvent::text_field(std::string_view key) const {
    auto rendered = field(key);
    if (!rendered) return std::nullopt;
    return unquote(*rendered);
}

// The filter is built before the body runs, so the pipeline gets a capture that is ready to use.
// It is registered by address.
Capture::Capture(std::string_view directives) : filter_(parse_or_trace(directives)) {
    detail::Pipeline::instance().add_capture(this);
}

// Deregistering in the body comes before the members are destroyed.
Capture::~Capture() {
    detail::Pipeline::instance().remove_capture(this);
}

// Needs no lock, as the filter does not change after construction.
bool Capture::wants(Level level, std::string_view target) const noexcept {
    return filter_.enabled(level, target);
}

void Capture::record(CapturedEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

std::vector<CapturedEvent> Capture::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> Capture::lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(events_.size());
    for (const auto& e : events_) out.push_back(e.line);
    return out;
}

void Capture::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

// Compares all three exactly; part of a message does not match.
bool Capture::contains(Level level, std::string_view target, std::string_view message) const {
    std::lock_guard lock(mutex_);
    return std::any_of(events_.begin(), events_.end(), [&](const CapturedEvent& e) {
        return e.level == level && e.target == target && e.message == message;
    });
}

// Ignores the level, unlike contains, and returns the oldest match.
std::optional<CapturedEvent> Capture::find(std::string_view target,
                                           std::string_view message) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_)
        if (e.target == target && e.message == message) return e;
    return std::nullopt;
}

std::size_t Capture::count(std::string_view target, std::string_view message) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        events_.begin(), events_.end(),
        [&](const CapturedEvent& e) { return e.target == target && e.message == message; }));
}

}  // namespace logging::testing
