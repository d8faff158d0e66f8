/*
 * Carries each event from the facade through the filter to the outputs and the in-memory captures.
 * emit_event() calls Pipeline::write(), which tests the live filter and the captures separately,
 * builds the body once and hands it to an spdlog logger whose dist sink fans out to stderr and the
 * daily file. The live filter is an atomic pointer read without the mutex, while the sinks, the
 * captures and the clock are used under it. A change of filter or captures ends by recomputing
 * g_most_verbose.
 */
#include "pipeline.hpp"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <unistd.h>

#include <cstdlib>

#include "daily_file_sink.hpp"
#include "logging/setup.hpp"

namespace logging {

namespace detail {

// Trace until the pipeline exists, so that the first event builds it.
std::atomic<std::uint8_t> g_most_verbose{0};

namespace {

Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return Level::Trace;
        case spdlog::level::debug:
            return Level::Debug;
        case spdlog::level::info:
            return Level::Info;
        case spdlog::level::warn:
            return Level::Warn;
        // Critical, like any value outside the cases above, is shown as ERROR.
        default:
            return Level::Error;
    }
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
    }
    return spdlog::level::info;
}

// "%*": the level in capitals, right-aligned in five columns.
class PaddedLevel final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const auto name = to_string(from_spdlog(msg.level));
        // INFO and WARN get one leading space; the five-letter names get none.
        for (std::size_t i = name.size(); i < 5; ++i) dest.push_back(' ');
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<PaddedLevel>();
    }
};

std::shared_ptr<spdlog::sinks::sink> make_stderr_sink(bool colour) {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
        colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    sink->set_formatter(make_line_formatter());
    sink->set_level(spdlog::level::trace);
    return sink;
}

// The text after the level: span context, target, message, fields.
std::string body(const Span* span, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
    std::string out;
    out.reserve(target.size() + message.size() + 16 * fields.size() + 8);
    if (span != nullptr && !span->empty()) {
        out += span->text();
        out += ": ";
    }
    out += target;
    out += ": ";
    // Only the message is escaped at this point; field values and span text got their final form
    // when they were made.
    out += escape_message(message);
    for (const auto& f : fields) {
        out += ' ';
        out += f.key();
        out += '=';
        out += f.value();
    }
    return out;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() {
    // UTC makes the literal Z in the pattern true. The flag must be registered before
    // set_pattern(), which compiles the pattern and looks up "*" then; %^ and %$ bound the
    // coloured part.
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<PaddedLevel>('*');
    formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    return formatter;
}

Pipeline& Pipeline::instance() {
    // Never destroyed: events may still come from threads during exit.
    static Pipeline* pipeline = new Pipeline();
    return *pipeline;
}

Pipeline::Pipeline()
    : outputs_(std::make_shared<spdlog::sinks::dist_sink_mt>()),
      logger_(std::make_shared<spdlog::logger>("vellicast", outputs_)) {
    // The logger lets everything through, so that the filter test in write() alone decides; each
    // event is then flushed at once.
    logger_->set_level(spdlog::level::trace);
    logger_->flush_on(spdlog::level::trace);
    // A failing output never stops the program.
    logger_->set_error_handler([](const std::string&) {});
    auto choice = ::logging::filter_from_environment();
    // This gives filter_ its first value, so that filter() and write() can dereference it without
    // a null test.
    set_filter(std::move(choice.filter), choice.from_environment);
    stderr_sink_ = make_stderr_sink(stderr_wants_colour(true));
    outputs_->add_sink(stderr_sink_);
    update_most_verbose();
}

void Pipeline::configure(Options options) {
    if (options.filter) {
        set_filter(std::move(*options.filter), options.from_environment);
    } else {
        auto choice = ::logging::filter_from_environment();
        set_filter(std::move(choice.filter), choice.from_environment);
    }
    // Taken only now, because set_filter() locks the same non-recursive mutex itself.
    std::lock_guard lock(mutex_);
    // The old sink goes first, or each line would reach stderr twice. An attached file sink is
    // left as it is.
    if (stderr_sink_) outputs_->remove_sink(stderr_sink_);
    stderr_sink_.reset();
    if (options.stderr_output) {
        stderr_sink_ = make_stderr_sink(stderr_wants_colour(options.honour_no_color));
        outputs_->add_sink(stderr_sink_);
    }
}

void Pipeline::set_filter(Filter filter, bool from_environment) {
    const Filter* installed;
    {
        std::lock_guard lock(mutex_);
        // The filter is held by pointer so that its address stays valid when the vector grows.
        installed_.push_back(std::make_unique<const Filter>(std::move(filter)));
        installed = installed_.back().get();
    }
    // Called after the lock is released, because install() reaches update_most_verbose(), which
    // takes mutex_.
    install(installed, from_environment);
}

void Pipeline::set_verbose_filter(bool verbose) {
    const Filter* chosen;
    {
        std::lock_guard lock(mutex_);
        // This is a reference to the member, so that the assignment below fills the cache; null
        // means not built yet.
        const Filter*& slot = verbose ? verbose_ : quiet_;
        if (slot == nullptr) {
            auto parsed = Filter::parse(verbose ? verbose_directives() : quiet_directives());
            installed_.push_back(std::make_unique<const Filter>(
                parsed.is_ok() ? std::move(parsed).value() : Filter()));
            slot = installed_.back().get();
        }
        chosen = slot;
    }
    install(chosen, false);
}

void Pipeline::install(const Filter* filter, bool from_environment) {
    from_env_ = from_environment;
    filter_.store(filter, std::memory_order_release);
    // Must follow the store, as it reads filter_ to find the new minimum.
    update_most_verbose();
}

// Takes the lowest level over the live filter and the captures: a filter at info and a capture of
// "vnc_engine=trace" give trace. This is a bound across all targets, so an event that passes it
// still needs the per-target tests.
void Pipeline::update_most_verbose() {
    std::lock_guard lock(mutex_);
    auto most = static_cast<std::uint8_t>(filter_.load()->most_verbose());
    for (const auto* capture : captures_)
        most = std::min(most, static_cast<std::uint8_t>(capture->filter().most_verbose()));
    g_most_verbose.store(most, std::memory_order_relaxed);
}

// The pipeline keeps a bare pointer, so the capture must stay alive until remove_capture()
// returns. Recording happens under the same mutex, so nothing is delivered to it after that.
void Pipeline::add_capture(testing::Capture* capture) {
    {
        std::lock_guard lock(mutex_);
        captures_.push_back(capture);
        capture_count_ = captures_.size();
    }
    update_most_verbose();
}

void Pipeline::remove_capture(testing::Capture* capture) {
    {
        std::lock_guard lock(mutex_);
        std::erase(captures_, capture);
        capture_count_ = captures_.size();
    }
    update_most_verbose();
}

bool Pipeline::captures_want(Level level, std::string_view target) const {
    // Spares the mutex when no capture is present.
    if (capture_count_.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard lock(mutex_);
    for (const auto* capture : captures_)
        if (capture->wants(level, target)) return true;
    return false;
}

void Pipeline::set_clock(std::function<std::chrono::system_clock::time_point()> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

std::chrono::system_clock::time_point Pipeline::now() const {
    {
        std::lock_guard lock(mutex_);
        // The clock runs with mutex_ held, so it must not call back into the pipeline.
        if (clock_) return clock_();
    }
    return std::chrono::system_clock::now();
}

runtime::Result<void, std::string> Pipeline::attach_folder(const std::filesystem::path& folder) {
    // Opened before the lock is taken, because now() locks mutex_ too. On failure the folder
    // attached before stays in use.
    auto opened = DailyFileSink::open({.folder = folder}, now());
    if (opened.is_err()) return runtime::Err{std::move(opened).error()};
    auto sink = std::move(opened).value();
    sink->set_formatter(make_line_formatter());
    sink->set_level(spdlog::level::trace);
    std::lock_guard lock(mutex_);
    if (file_sink_) outputs_->remove_sink(file_sink_);
    file_sink_ = std::move(sink);
    outputs_->add_sink(file_sink_);
    return {};
}

void Pipeline::detach_folder() {
    std::lock_guard lock(mutex_);
    if (file_sink_) outputs_->remove_sink(file_sink_);
    file_sink_.reset();
}

void Pipeline::flush() {
    logger_->flush();
}

void Pipeline::write(const Span* span, Level level, std::string_view target,
                     std::string_view message, std::initializer_list<Field> fields) {
    const bool to_outputs = filter_.load()->enabled(level, target);
    const bool to_captures = captures_want(level, target);
    if (!to_outputs && !to_captures) return;
    std::string text = body(span, target, message, fields);
    // The pipeline's own time is passed in, so a clock set by set_clock() also decides the daily
    // file. The text goes in as a plain string: braces in it are not read as format fields.
    if (to_outputs) logger_->log(now(), spdlog::source_loc{}, to_spdlog(level), text);
    if (to_captures) {
        testing::CapturedEvent event;
        event.level = level;
        event.target = std::string(target);
        // The message is kept unescaped, so it can be matched as it was logged, while the line
        // holds the escaped form without a time stamp.
        event.message = std::string(message);
        if (span != nullptr) event.span = span->text();
        for (const auto& f : fields) event.fields.emplace_back(std::string(f.key()), f.value());
        event.line = fmt::format("{} {}", to_string(level), text);
        std::lock_guard lock(mutex_);
        // Each capture is asked again, since another one may have caused to_captures and the list
        // may have changed in between.
        for (auto* capture : captures_)
            if (capture->wants(level, target)) capture->record(event);
    }
}

bool enabled_slow(Level level, std::string_view target) noexcept {
    auto& p = Pipeline::instance();
    return p.filter()->enabled(level, target) || p.captures_want(level, target);
}

void emit_event(const Span* span, Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields) noexcept {
    try {
        Pipeline::instance().write(span, level, target, message, fields);
    } catch (...) {
        // Logging never throws into its caller.
    }
}

}  // namespace detail

void init(Options options) {
    detail::Pipeline::instance().configure(std::move(options));
}

bool stderr_wants_colour(bool honour_no_color) {
    if (::isatty(STDERR_FILENO) != 1) return false;
    // NO_COLOR counts as soon as it is set, even to empty text.
    if (honour_no_color && std::getenv("NO_COLOR") != nullptr) return false;
    return true;
}

void set_filter(Filter filter) {
    detail::Pipeline::instance().set_filter(std::move(filter), false);
}

Filter current_filter() {
    return *detail::Pipeline::instance().filter();
}

bool filter_from_env() {
    return detail::Pipeline::instance().filter_from_environment();
}

void set_verbose(bool verbose) {
    auto& p = detail::Pipeline::instance();
    // A filter chosen by the environment wins over the switch, and then no event is logged either.
    if (p.filter_from_environment()) return;
    p.set_verbose_filter(verbose);
    info("vellicast::logging", "log level set", field("verbose", verbose));
}

runtime::Result<void, std::string> attach_log_folder(const std::filesystem::path& folder) {
    return detail::Pipeline::instance().attach_folder(folder);
}

void detach_log_folder() {
    detail::Pipeline::instance().detach_folder();
}

void flush() {
    detail::Pipeline::instance().flush();
}

}  // namespace logging
