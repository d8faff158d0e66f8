#pragma once
// The logging facade: structured events with module-path targets.
//
//   logging::info("vnc_engine::session", "connected", logging::field("host", host),
//                 logging::field("port", port));
//   VC_LOG_DEBUG("vnc_engine::session", fmt::format("rect {}x{}", w, h));  // formats only if
//   enabled
//
// A line reads: UTC time, level, the span context, the target, the message
// and the fields as key=value:
//   2026-12-14T09:30:00.123456Z  INFO session{id=3}: vnc_engine::session: connected host="h"
//   port=5900
//
// Spans are values carried by the task (coroutines move between threads, so
// there is no thread-local "current span"):
//   logging::Span session("session", logging::field("id", id));
//   logging::info(session, "vnc_engine::session", "connected");
//
// Whether an event is logged depends on its level and target (see
// logging/filter.hpp); a filtered-out event costs one relaxed atomic load,
// and its fields are never rendered. String fields are quoted and every
// control character escaped, so host-supplied text cannot forge lines or
// fields. Secrets (runtime::SecretBuffer) cannot be made into fields.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace runtime {
class SecretBuffer;
}

namespace logging {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view to_string(Level level) noexcept;

// One key=value pair of an event, already rendered.
class Field {
  public:
    Field(std::string_view key, std::string rendered) : key_(key), value_(std::move(rendered)) {}
    std::string_view key() const noexcept { return key_; }
    // The value as it appears after '=' (strings quoted and escaped).
    const std::string& value() const noexcept { return value_; }

  private:
    std::string_view key_;  // keys are literals in the calling code
    std::string value_;
};

namespace detail {

std::string render_text(std::string_view text);  // quoted and escaped
std::string render_signed(long long value);
std::string render_unsigned(unsigned long long value);
std::string render_double(double value);

template <class T>
concept HasToString = requires(const T& v) {
    { to_string(v) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasMemberToString = requires(const T& v) {
    { v.to_string() } -> std::convertible_to<std::string_view>;
};

}  // namespace detail

namespace detail {

template <class T>
Field render_field(std::string_view key, const T& value) {
    using V = std::remove_cvref_t<T>;
    static_assert(!std::is_same_v<V, runtime::SecretBuffer>, "secrets are never logged");
    if constexpr (std::is_same_v<V, bool>) {
        return Field(key, value ? "true" : "false");
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return Field(key, detail::render_text(std::string_view(value)));
    } else if constexpr (std::is_same_v<V, char>) {
        return Field(key, detail::render_text(std::string_view(&value, 1)));
    } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
        return Field(key, detail::render_signed(value));
    } else if constexpr (std::is_integral_v<V>) {
        return Field(key, detail::render_unsigned(value));
    } else if constexpr (std::is_floating_point_v<V>) {
        return Field(key, detail::render_double(static_cast<double>(value)));
    } else if constexpr (std::is_same_v<V, std::error_code>) {
        return Field(key, detail::render_text(value.message()));
    } else if constexpr (detail::HasToString<V>) {
        return Field(key, detail::render_text(std::string_view(to_string(value))));
    } else if constexpr (detail::HasMemberToString<V>) {
        return Field(key, detail::render_text(std::string_view(value.to_string())));
    } else if constexpr (std::is_enum_v<V>) {
        return Field(key, detail::render_signed(static_cast<long long>(value)));
    } else {
        static_assert(sizeof(V) == 0, "no rendering for this field type");
    }
}

// A field not rendered yet: it refers to the caller's value, which lives
// until the end of the logging statement.
template <class T>
struct LazyField {
    std::string_view key;
    const T& value;
};

inline Field materialize(Field f) {
    return f;
}
template <class T>
Field materialize(const LazyField<T>& f) {
    return render_field(f.key, f.value);
}

}  // namespace detail

// A field from a value: text (quoted), numbers, bools, error codes (their
// message), enums and other types with an ADL `to_string(v)` or a member
// `to_string()` (rendered as text). It is rendered only if the event is
// logged; use it inside the logging call.
template <class T>
detail::LazyField<T> field(std::string_view key, const T& value) {
    static_assert(!std::is_same_v<std::remove_cvref_t<T>, runtime::SecretBuffer>,
                  "secrets are never logged");
    return {key, value};
}
// A field whose value is shown as given, without quotes (a preformatted
// value such as "0x0000001f"; never host-supplied text).
Field raw_field(std::string_view key, std::string rendered);

// A span: a named context with fields, nested in a parent span.
class Span {
  public:
    Span() = default;  // no context
    template <class... Fields>
    explicit Span(std::string_view name, Fields&&... fields)
        : Span(nullptr, name, {detail::materialize(std::forward<Fields>(fields))...}) {}

    template <class... Fields>
    Span child(std::string_view name, Fields&&... fields) const {
        return Span(node_, name, {detail::materialize(std::forward<Fields>(fields))...});
    }

    // "outer{a=1}:inner" (empty without context).
    const std::string& text() const noexcept;
    bool empty() const noexcept { return node_ == nullptr; }

  private:
    struct Node;
    Span(std::shared_ptr<const Node> parent, std::string_view name,
         std::initializer_list<Field> fields);
    std::shared_ptr<const Node> node_;
};

namespace detail {

// Most verbose level that any filter or capture lets through; events below
// it are rejected without looking at the target.
extern std::atomic<std::uint8_t> g_most_verbose;

bool enabled_slow(Level level, std::string_view target) noexcept;
void emit_event(const Span* span, Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields) noexcept;

}  // namespace detail

// Would an event at this level and target be logged?
inline bool enabled(Level level, std::string_view target) noexcept {
    if (static_cast<std::uint8_t>(level) < detail::g_most_verbose.load(std::memory_order_relaxed))
        return false;
    return detail::enabled_slow(level, target);
}

template <class... Fields>
void log(Level level, std::string_view target, std::string_view message, Fields&&... fields) {
    if (!enabled(level, target)) return;
    detail::emit_event(nullptr, level, target, message,
                       {detail::materialize(std::forward<Fields>(fields))...});
}
template <class... Fields>
void log(const Span& span, Level level, std::string_view target, std::string_view message,
         Fields&&... fields) {
    if (!enabled(level, target)) return;
    detail::emit_event(&span, level, target, message,
                       {detail::materialize(std::forward<Fields>(fields))...});
}

#define VELLICAST_LOGGING_LEVEL_FN(name, lvl)                                          \
    template <class... Fields>                                                         \
    void name(std::string_view target, std::string_view message, Fields&&... fields) { \
        log(Level::lvl, target, message, std::forward<Fields>(fields)...);             \
    }                                                                                  \
    template <class... Fields>                                                         \
    void name(const Span& span, std::string_view target, std::string_view message,     \
              Fields&&... fields) {                                                    \
        log(span, Level::lvl, target, message, std::forward<Fields>(fields)...);       \
    }
VELLICAST_LOGGING_LEVEL_FN(trace, Trace)
VELLICAST_LOGGING_LEVEL_FN(debug, Debug)
VELLICAST_LOGGING_LEVEL_FN(info, Info)
VELLICAST_LOGGING_LEVEL_FN(warn, Warn)
VELLICAST_LOGGING_LEVEL_FN(error, Error)
#undef VELLICAST_LOGGING_LEVEL_FN

}  // namespace logging

// Evaluates the message and field expressions only when the event is enabled:
//   VC_LOG(logging::Level::Debug, "vnc_engine::decode", fmt::format("{} rects", n),
//          logging::field("encoding", name));
#define VC_LOG(level, target, message, ...)                                         \
    do {                                                                            \
        if (::logging::enabled((level), (target)))                                  \
            ::logging::log((level), (target), (message)__VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
#define VC_LOG_TRACE(target, message, ...) \
    VC_LOG(::logging::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VC_LOG_DEBUG(target, message, ...) \
    VC_LOG(::logging::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
