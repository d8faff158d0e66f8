#include "link/library_log.hpp"

#include <winpr/wlog.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "logging/log.hpp"

namespace rdp_engine::link {

namespace {

constexpr const char* kTarget = "rdp_engine::link";

thread_local NegotiationWatch* negotiation = nullptr;

std::optional<std::uint32_t> negotiation_failure_code(std::string_view text) {
    static constexpr std::pair<std::string_view, std::uint32_t> kNames[] = {
        {"SSL_REQUIRED_BY_SERVER", 1},    {"SSL_NOT_ALLOWED_BY_SERVER", 2},
        {"SSL_CERT_NOT_ON_SERVER", 3},    {"INCONSISTENT_FLAGS", 4},
        {"HYBRID_REQUIRED_BY_SERVER", 5}, {"SSL_WITH_USER_AUTH_REQUIRED_BY_SERVER", 6},
    };
    if (text.rfind("Error: ", 0) != 0) return std::nullopt;
    text.remove_prefix(7);
    for (const auto& [name, code] : kNames)
        if (text == name) return code;
    static constexpr std::string_view kUnknown = "Unknown protocol security error ";
    if (text.rfind(kUnknown, 0) == 0) {
        std::uint32_t code = 0;
        for (char c : text.substr(kUnknown.size())) {
            if (c < '0' || c > '9') break;
            code = code * 10 + static_cast<std::uint32_t>(c - '0');
        }
        return code;
    }
    return std::nullopt;
}

// The negotiation's own lines, debug ones included. After a refusal the
// library would open a second connection by itself, asking for less
// security, through the socket it has just closed (whose number may belong
// to another file by then): the placeholder is spoilt instead, so that such
// a connection fails at once without touching any descriptor.
void watch_negotiation(NegotiationWatch& watch, const wLogMessage& message, std::string_view text) {
    if (message.Level >= WLOG_WARN) {
        if (auto code = negotiation_failure_code(text)) watch.failure = code;
        return;
    }
    if (text == "selected_protocol: 0" || text == "no rdpNegData") {
        watch.host_chose_standard = true;
    } else if (text.rfind("Negotiated ", 0) == 0) {
        watch.negotiated = true;
    } else if (text.rfind("Attempting ", 0) == 0) {
        if (++watch.attempts > 1 && watch.placeholder) {
            watch.placeholder[0] = '/';
            watch.spoilt = true;
        }
    }
}

// Only warnings and errors reach the log: lower levels of the library dump
// sign-in tokens.
BOOL on_wlog_message(const wLogMessage* message) {
    if (!message || message->Level > WLOG_FATAL) return TRUE;
    const std::string text = message->TextString ? message->TextString : "";
    const std::string source = message->PrefixString ? message->PrefixString : "";
    if (negotiation && source.find("com.freerdp.core.nego") != std::string::npos)
        watch_negotiation(*negotiation, *message, text);
    if (message->Level < WLOG_WARN) return TRUE;
    if (negotiation && negotiation->spoilt && text.rfind("freerdp_tcp_connect:", 0) == 0)
        return TRUE;
    if (message->Level == WLOG_WARN)
        logging::warn(kTarget, text, logging::field("source", source));
    else
        logging::error(kTarget, text, logging::field("source", source));
    return TRUE;
}

}  // namespace

void route_library_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        wLog* root = WLog_GetRoot();
        if (!root) return;
        WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK);
        if (wLogAppender* appender = WLog_GetLogAppender(root)) {
            wLogCallbacks callbacks{};
            callbacks.message = on_wlog_message;
            WLog_ConfigureAppender(appender, "callbacks", &callbacks);
        }
        WLog_SetLogLevel(root, WLOG_WARN);
        // The negotiation tells what the host chose only at debug level; its
        // lines carry no secret.
        if (wLog* nego = WLog_Get("com.freerdp.core.nego")) WLog_SetLogLevel(nego, WLOG_DEBUG);
    });
}

void watch_negotiation_here(NegotiationWatch* watch) {
    negotiation = watch;
}

}  // namespace rdp_engine::link
