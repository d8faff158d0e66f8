// The handshake on the stream: banners, security choice, sign-in and the
// security result. Every socket step is raced against the cancellation
// token (io.cpp); nothing here has a time-out.
#include "session/negotiate.hpp"

#include <cstring>

#include "rfb_protocol/client.hpp"
#include "runtime/co_try.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "session/io.hpp"
#include "vnc_engine/apple_srp.hpp"

namespace vnc_engine::session::negotiate {

namespace asio = boost::asio;
using session_core::error::FailureHint;
using session_core::error::SessionErrorKind;
using Tag = FailureHint::Tag;
using session_core::session::SessionState;

// A failure travels as a SessionError inside the result, so each step below can pass its error up
// with VC_CO_TRY before the next step touches the stream.
template <class T>
using Task = asio::awaitable<runtime::Result<T, SessionError>>;

namespace {

// Reads a big-endian number from four bytes, so 00 00 01 02 gives 258. The caller must supply at
// least four readable bytes.
std::uint32_t be32(const std::uint8_t* p) {
    // Each shifted byte is widened first: a plain uint8_t promotes to a signed int, and a top byte
    // of 0x80 or more shifted by 24 would reach the sign bit.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Formats the type bytes for the log as decimal numbers, so the bytes 2 and 30 become "[2, 30]"
// and an empty list becomes "[]".
std::string types_text(std::span<const std::uint8_t> types) {
    std::string out = "[";
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i) out += ", ";
        // to_string matters here: appending the uint8_t directly would add a character with that
        // code, not its digits.
        out += std::to_string(types[i]);
    }
    return out + "]";
}

// Makes a view without copying, so the text must outlive every use of the returned span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Finds the password inside a prompt answer of the wanted kind, or returns null when there is no
// answer or it is of another kind. The pointer leads into the answer itself, so it is valid only
// until the answer is reassigned or destroyed.
runtime::SecretBuffer* answer_password(std::optional<Credentials>& answer, CredentialKind kind) {
    if (!answer || answer->kind() != kind) return nullptr;
    if (auto* vnc = std::get_if<Credentials::VncPassword>(&answer->value)) return &vnc->password;
    if (auto* apple = std::get_if<Credentials::AppleAccount>(&answer->value))
        return &apple->password;
    return nullptr;
}

// ---- the two security stages ----

Task<ConnectionSecurity> negotiate_security_33(tcp::socket& stream, SessionConfig& config,
                                               const runtime::CancelToken& cancel) {
    auto type = co_await read_u32_async(stream, cancel);
    VC_CO_TRY(type);
    // In protocol 3.3 the host alone decides the type, as a 32-bit number, and zero means it
    // refuses the connection and sends a reason next.
    if (*type == 0) {
        auto reason =
            co_await read_reason(stream, config.protocol_limits.max_reason_length, cancel);
        VC_CO_TRY(reason);
        co_return runtime::Err{server_reason_error(std::move(*reason))};
    }
    // No type byte is written back on this path, since 3.3 gives the client no say. Whether the
    // profile permits the host's type is left to security_33.
    co_return security_33(*type, config);
}

// The outcome of the security stage. The answer is filled only when the user was prompted; when it
// is empty, the sign-in exchange falls back to the configured credentials or prompts by itself.
struct Choice {
    ConnectionSecurity security;
    std::optional<Credentials> answer;
};

// Reads the host's list, narrows it to what the profile permits, then picks a method without
// asking if possible and by prompt otherwise. The type byte is sent last, so a cancelled prompt
// leaves the host without any choice.
Task<Choice> negotiate_security_37_38(tcp::socket& stream, SessionConfig& config,
                                      const runtime::CancelToken& cancel, Prompt& prompt) {
    std::uint8_t count = 0;
    VC_CO_TRY(co_await io::read_exact(stream, std::span<std::uint8_t>(&count, 1), cancel));
    // An empty list is the host's refusal, and a reason string follows it in place of the types.
    if (count == 0) {
        auto reason =
            co_await read_reason(stream, config.protocol_limits.max_reason_length, cancel);
        VC_CO_TRY(reason);
        co_return runtime::Err{server_reason_error(std::move(*reason))};
    }
    // The count is a single byte, so 255 slots hold any list the host can announce, and the span
    // below is cut to the announced length.
    std::array<std::uint8_t, 255> types{};
    const std::span<std::uint8_t> offered(types.data(), count);
    VC_CO_TRY(co_await io::read_exact(stream, offered, cancel));
    logging::debug(prompt.context().span, kNegotiateTarget, "security types offered",
                   logging::raw_field("offered", types_text(offered)));

    const auto methods = offered_methods(offered, config);
    if (methods.empty()) {
        co_return runtime::Err{
            SessionError(SessionErrorKind::UnsupportedSecurity,
                         "server and connection profile have no mutually permitted security type",
                         Tag::NoAllowedSecurityType)};
    }

    Choice choice{ConnectionSecurity::None, std::nullopt};
    // Yields an index into methods when the choice can be made from the profile or the remembered
    // answer; any other outcome means the user has to be asked.
    auto picked = choose_without_prompt(methods, config, prompt.memory().remembered);
    if (auto* index = std::get_if<std::size_t>(&picked)) {
        choice.security = methods[*index].security;
    } else {
        std::vector<CredentialKind> kinds;
        // The prompt is offered one kind per permitted method, in the order of methods.
        for (const auto& m : methods) kinds.push_back(m.kind);
        auto answer = co_await prompt.credentials(std::move(kinds), config.address);
        VC_CO_TRY(answer);
        // Maps the answer's kind back to a method. When two methods share a kind, the first one in
        // the list wins, so the order of offered_methods matters.
        auto it = std::find_if(methods.begin(), methods.end(),
                               [&](const OfferedMethod& m) { return m.kind == answer->kind(); });
        // Without this check an answer of a kind that was not offered would dereference the end
        // iterator below.
        if (it == methods.end()) {
            co_return runtime::Err{SessionError::protocol(
                "the sign-in answer names a method the server did not offer")};
        }
        choice.security = it->security;
        // The answer travels on with the choice so that the sign-in exchange need not prompt a
        // second time.
        choice.answer = std::move(*answer);
    }
    // The SRP type byte goes out together with its hello.
    if (choice.security != ConnectionSecurity::AppleSrp) {
        const std::uint8_t type = wire_type(choice.security);
        VC_CO_TRY(co_await io::write_all(stream, std::span<const std::uint8_t>(&type, 1), cancel));
    }
    co_return std::move(choice);
}

// ---- sign-in exchanges ----

Task<std::monostate> authenticate_vnc(tcp::socket& stream, SessionConfig& config,
                                      const runtime::CancelToken& cancel, Prompt& prompt,
                                      std::optional<Credentials>& answer) {
    // The classic challenge has a fixed size of 16 bytes and arrives without a length. It is read
    // before any prompt, so the host waits while the user types.
    std::array<std::uint8_t, 16> challenge{};
    VC_CO_TRY(co_await io::read_exact(stream, challenge, cancel));

    // Passwords are tried in the order prompt answer, configured password, new prompt. The pointer
    // refers to whichever owner supplied it and must not outlive that owner's value.
    const runtime::SecretBuffer* password = answer_password(answer, CredentialKind::VncPassword);
    bool from_answer = password != nullptr;
    if (!password && config.password) password = &*config.password;
    if (!password && config.prompt_for_credentials) {
        std::vector<CredentialKind> offered{CredentialKind::VncPassword};
        auto asked = co_await prompt.credentials(std::move(offered), config.address);
        VC_CO_TRY(asked);
        // The answer is stored in the caller's variable first, because password will point into
        // it. Reassigning is harmless here, as no pointer into the old value is held when this
        // branch runs.
        answer = std::move(*asked);
        password = answer_password(answer, CredentialKind::VncPassword);
        from_answer = password != nullptr;
    }
    // Reached when nothing is configured and prompting is off, or when the prompt returned an
    // answer of another kind.
    if (!password) {
        co_return runtime::Err{SessionError(SessionErrorKind::AuthenticationRejected,
                                            "server requires a classic VNC password",
                                            Tag::PasswordRequired)};
    }
    auto response = auth::encrypt_vnc_challenge(challenge, password->bytes());
    VC_CO_TRY(response);
    VC_CO_TRY(co_await io::write_all(stream, *response, cancel));
    // The response is derived from the password, so its bytes are wiped as soon as they have been
    // written.
    runtime::secure_wipe(response->data(), response->size());
    // Only a prompted password is copied into the configuration, where later sign-ins with this
    // config can find it. This happens before the host's verdict, which negotiate_security reads
    // afterwards.
    if (from_answer) config.password = password->clone();
    co_return std::monostate{};
}

// Reads the host's Diffie-Hellman parameters, settles which name and password to use, and sends
// the response built from them. The returned cipher comes from the same exchange and is kept for
// the session by negotiate_security.
Task<auth::AppleInputCipher> authenticate_apple_dh(tcp::socket& stream, SessionConfig& config,
                                                   const runtime::CancelToken& cancel,
                                                   Prompt& prompt, ConnectionSecurity security,
                                                   std::optional<Credentials>& answer,
                                                   runtime::RandomSource& random) {
    // Two big-endian 16-bit numbers: the generator and the key length in bytes. For example, 00 02
    // 00 80 means generator 2 and a length of 128.
    std::array<std::uint8_t, 4> head{};
    VC_CO_TRY(co_await io::read_exact(stream, head, cancel));
    const std::uint16_t generator = static_cast<std::uint16_t>(head[0] << 8 | head[1]);
    const std::size_t key_length = static_cast<std::size_t>(head[2] << 8 | head[3]);
    // The limit protects the fixed buffer below: two values of at most 512 bytes fill its 1024
    // bytes exactly.
    if (key_length > 512) {
        co_return runtime::Err{
            SessionError::protocol("Apple DH key length exceeds the configured protocol limit")};
    }
    std::array<std::uint8_t, 1024> params{};
    // The modulus and the host's public value follow back to back, each key_length bytes long.
    // With a length of 128, bytes 0 to 127 are the modulus and 128 to 255 the public value.
    VC_CO_TRY(co_await io::read_exact(
        stream, std::span<std::uint8_t>(params.data(), 2 * key_length), cancel));
    auth::AppleDhChallenge challenge;
    challenge.generator = generator;
    challenge.modulus.assign(params.begin(), params.begin() + key_length);
    challenge.server_public.assign(params.begin() + key_length, params.begin() + 2 * key_length);

    std::span<const std::uint8_t> user;
    std::span<const std::uint8_t> pass;
    bool from_answer = false;
    // Every security type sent here other than AppleDiffieHellman signs in with a fixed name and
    // an empty password; neither the profile's credentials nor a prompt is used for it.
    const bool ask_mode = security != ConnectionSecurity::AppleDiffieHellman;
    if (ask_mode) {
        user = bytes_of("Vellicast");
    } else {
        // Both halves must be configured to avoid the prompt; a name without a password still
        // leads to one unless an answer is already there.
        const bool configured = config.apple_username && config.apple_password;
        if (!answer && !configured) {
            auto asked = co_await prompt.account(config.address);
            VC_CO_TRY(asked);
            answer = std::move(*asked);
        }
        // An account answer takes precedence over the configuration. The spans point into the
        // answer or into config, so neither may be changed until the response has been built.
        if (answer && answer->kind() == CredentialKind::AppleAccount) {
            auto& account = std::get<Credentials::AppleAccount>(answer->value);
            user = bytes_of(account.account);
            pass = account.password.bytes();
            from_answer = true;
        } else {
            // Name and password are checked separately so that the error's hint tells the user
            // interface what to ask for: both, or only the password.
            if (!config.apple_username) {
                co_return runtime::Err{SessionError(SessionErrorKind::AuthenticationRejected,
                                                    "server requires Apple DH credentials",
                                                    Tag::NameAndPasswordRequired)};
            }
            if (!config.apple_password) {
                co_return runtime::Err{SessionError(SessionErrorKind::AuthenticationRejected,
                                                    "server requires an Apple DH password",
                                                    Tag::PasswordRequired)};
            }
            user = config.apple_username->bytes();
            pass = config.apple_password->bytes();
        }
    }
    auto response = auth::build_apple_dh_response(challenge, user, pass, random);
    VC_CO_TRY(response);
    VC_CO_TRY(co_await io::write_all(stream, response->response.bytes(), cancel));
    // A prompted account is kept in the configuration once the response has been sent. In this
    // case user and pass view the answer, not config, so replacing the config values does not pull
    // storage from under them.
    if (from_answer) {
        auto& account = std::get<Credentials::AppleAccount>(answer->value);
        config.apple_username = runtime::SecretBuffer(bytes_of(account.account));
        config.apple_password = account.password.clone();
    }
    co_return std::move(response->input_cipher);
}

// Apple SRP is signed in by its own exchange, which this build does not have
// yet: the method is refused like any type the client cannot speak.
Task<std::monostate> read_security_result(tcp::socket& stream, SessionConfig& config,
                                          const runtime::CancelToken& cancel, Prompt& prompt,
                                          ConnectionSecurity security, RfbVersion server,
                                          RfbVersion version) {
    // Some combinations of security type and version carry no result word. The host would then be
    // waiting for the client's init byte, and a read here would wait for bytes that do not come.
    if (!reads_security_result(security, version)) co_return std::monostate{};
    auto result = co_await read_u32_async(stream, cancel);
    VC_CO_TRY(result);
    if (*result == 0) co_return std::monostate{};
    std::optional<std::string> reason;
    // The reason must be read only where the versions say one is sent; otherwise the read would
    // block and the actual rejection would go unreported.
    if (result_has_reason(version, server)) {
        auto text = co_await read_reason(stream, config.protocol_limits.max_reason_length, cancel);
        VC_CO_TRY(text);
        reason = std::move(*text);
    }
    // The security type goes into the error as well, so the failure can be described in terms of
    // the method that was tried.
    auto error = security_result_error(*result, std::move(reason), security);
    logging::warn(prompt.context().span, kNegotiateTarget, error.message,
                  logging::field("result", *result));
    co_return runtime::Err{std::move(error)};
}

}  // namespace

// Reads exactly four bytes and decodes them as big-endian. The security type of 3.3, the security
// result and reason lengths all go through here.
Task<std::uint32_t> read_u32_async(tcp::socket& stream, const runtime::CancelToken& cancel) {
    std::array<std::uint8_t, 4> b{};
    VC_CO_TRY(co_await io::read_exact(stream, b, cancel));
    co_return be32(b.data());
}

// Reads a length-prefixed text from the host. The limit comes from the caller's configuration and
// an empty reason is valid.
Task<std::string> read_reason(tcp::socket& stream, std::uint64_t limit,
                              const runtime::CancelToken& cancel) {
    auto length = co_await read_u32_async(stream, cancel);
    VC_CO_TRY(length);
    // Checked before the allocation below, because the length is the host's own 32-bit number and
    // could otherwise request up to 4 GiB.
    if (*length > limit)
        co_return runtime::Err{SessionError::protocol("server reason exceeds configured limit")};
    std::vector<std::uint8_t> text(*length, 0);
    VC_CO_TRY(co_await io::read_exact(stream, text, cancel));
    // The text ends up in error messages, so bytes that are not UTF-8 are refused here and not
    // passed on.
    if (!is_valid_utf8(text))
        co_return runtime::Err{SessionError::protocol("server reason is not valid UTF-8")};
    co_return std::string(text.begin(), text.end());
}

// Runs the stream from the banners to the security result. The order is fixed by the protocol: the
// host's banner, the client's banner, the security choice, the sign-in exchange, then the result.
// On success the host is left waiting for the client's init byte, which initialize_session sends.
Task<SecuredConnection> negotiate_security(tcp::socket& stream, SessionConfig& config,
                                           const runtime::CancelToken& cancel, Prompt& prompt,
                                           NegotiateOptions options) {
    auto& span = prompt.context().span;
    std::array<std::uint8_t, 12> banner{};
    VC_CO_TRY(co_await io::read_exact(stream, banner, cancel));
    auto server = RfbVersion::parse_banner(banner);
    if (!server) co_return runtime::Err{decode_error(server.error())};
    auto version = negotiated_version(*server);
    VC_CO_TRY(version);
    logging::debug(span, kNegotiateTarget, "protocol version",
                   logging::raw_field("server", server->to_string()),
                   logging::raw_field("negotiated", version->to_string()));
    VC_CO_TRY(co_await io::write_all(stream, client_banner(*server, *version), cancel));

    Choice choice{ConnectionSecurity::None, std::nullopt};
    // Only 3.3 has the host dictate the type; the other negotiated versions send a list. On the
    // 3.3 path choice.answer stays empty, so the sign-in uses the configuration or its own prompt.
    if (*version == RfbVersion{3, 3}) {
        auto security = co_await negotiate_security_33(stream, config, cancel);
        VC_CO_TRY(security);
        choice.security = *security;
    } else {
        auto chosen = co_await negotiate_security_37_38(stream, config, cancel, prompt);
        VC_CO_TRY(chosen);
        choice = std::move(*chosen);
    }
    logging::debug(span, kNegotiateTarget, "security type chosen",
                   logging::field("security", session_core::session::debug_name(choice.security)),
                   logging::field("asked", choice.answer.has_value()));
    // Set before the sign-in starts, so the caller learns which method was tried even when the
    // exchange below fails.
    if (options.attempted) *options.attempted = choice.security;

    SecuredConnection secured{*server, *version, choice.security, std::nullopt};
    runtime::RandomSource& random = runtime::random_or_os(options.random);
    switch (choice.security) {
        case ConnectionSecurity::None:
            break;
        case ConnectionSecurity::ClassicVncAuthentication:
            VC_CO_TRY(co_await authenticate_vnc(stream, config, cancel, prompt, choice.answer));
            break;
        case ConnectionSecurity::AppleSrp: {
            // The stream object is a local of this case and is borrowed by the sign-in, so it has
            // to stay alive until the exchange has been awaited.
            auto srp_stream = apple_srp::socket_stream(stream, cancel);
            apple_srp::SrpSignIn sign_in{
                *srp_stream,
                cancel,
                config.protocol_limits,
                config.apple_username,
                config.apple_password,
                choice.answer,
                [&prompt, &config] { return prompt.account(config.address); },
                options.runtime,
                &random};
            auto cipher = co_await apple_srp::authenticate_apple_srp(sign_in);
            VC_CO_TRY(cipher);
            secured.auth_cipher = std::move(*cipher);
            break;
        }
        // Every security type without its own case is treated as an Apple Diffie-Hellman exchange.
        // A newly added type therefore needs a case above, or it will be read as DH parameters.
        default: {
            auto cipher = co_await authenticate_apple_dh(stream, config, cancel, prompt,
                                                         choice.security, choice.answer, random);
            VC_CO_TRY(cipher);
            secured.auth_cipher = std::move(*cipher);
            break;
        }
    }
    // Runs for each security type, None included; the function itself decides whether a result
    // word is due. An auth_cipher obtained above is returned only if this step succeeds.
    VC_CO_TRY(co_await read_security_result(stream, config, cancel, prompt, choice.security,
                                            *server, *version));
    co_return std::move(secured);
}

namespace {

using rfb_protocol::ProtocolError;
using rfb_protocol::types::AppleServerInitCapabilities;
using rfb_protocol::types::AppleSessionInfo;
using rfb_protocol::types::AppleSessionSelectAck;
using rfb_protocol::types::WirePixelFormat;

// The host's init message after decoding. The apple field is filled only for an Apple host, and
// session_info only when that host's flags announce the extra record.
struct ServerInit {
    std::uint16_t width = 0, height = 0;
    WirePixelFormat format;
    std::string name;
    std::optional<AppleServerInitCapabilities> apple;
    std::optional<AppleSessionInfo> session_info;
};

// Reads a 24-byte head, the name and, for some Apple hosts, a session record. In the head, bytes 0
// to 3 are width and height, 4 to 19 the pixel format and 20 to 23 the name length. Each size is
// checked before memory is allocated from it.
Task<ServerInit> read_server_init(tcp::socket& stream, const SessionConfig& config,
                                  const runtime::CancelToken& cancel, bool apple_host) {
    std::array<std::uint8_t, 24> head{};
    VC_CO_TRY(co_await io::read_exact(stream, head, cancel));
    ServerInit init;
    init.width = static_cast<std::uint16_t>((head[0] << 8) | head[1]);
    init.height = static_cast<std::uint16_t>((head[2] << 8) | head[3]);
    const auto& limits = config.protocol_limits;
    // A zero side is refused together with oversized ones, so later code can rely on both
    // dimensions being at least 1.
    if (init.width == 0 || init.height == 0 || init.width > limits.max_width ||
        init.height > limits.max_height)
        co_return runtime::Err{decode_error(ProtocolError::limit("framebuffer dimensions"))};
    // Four bytes per pixel are assumed whatever format the host reports; 1920 by 1080 needs
    // 8,294,400. The product is formed in 64 bits because two 16-bit sides times four can exceed
    // 32 bits.
    if (std::uint64_t{init.width} * init.height * 4 > limits.max_framebuffer_bytes)
        co_return runtime::Err{decode_error(ProtocolError::limit("framebuffer bytes"))};
    const auto raw_format = std::span<const std::uint8_t>(head).subspan(4, 16);
    auto format = WirePixelFormat::parse(raw_format);
    if (format) {
        init.format = *format;
    } else if (raw_format[3] == 0 &&
               (raw_format[0] == 8 || raw_format[0] == 16 || raw_format[0] == 32)) {
        // A colour-map host: no pixel is ever decoded in its own format,
        // since the client asks for true colour before its first request.
        init.format.bits_per_pixel = raw_format[0];
        init.format.depth = raw_format[1];
        init.format.big_endian = raw_format[2] != 0;
        init.format.true_color = false;
    } else {
        co_return runtime::Err{decode_error(format.error())};
    }
    const std::uint32_t name_length = be32(head.data() + 20);
    if (name_length > limits.max_name_length)
        co_return runtime::Err{SessionError::protocol("server name exceeds configured limit")};
    std::vector<std::uint8_t> name(name_length);
    VC_CO_TRY(co_await io::read_exact(stream, name, cancel));
    std::span<const std::uint8_t> text = name;
    // An Apple host puts a capability prefix inside the name field, and the announced length
    // covers both. The prefix has to be cut off before the UTF-8 check, since its bytes are
    // binary.
    if (apple_host) {
        auto prefix = AppleServerInitCapabilities::parse_prefix(text);
        if (!prefix) co_return runtime::Err{decode_error(prefix.error())};
        init.apple = prefix->first;
        text = prefix->second;
    }
    if (!is_valid_utf8(text))
        co_return runtime::Err{SessionError::protocol("server name is not valid UTF-8")};
    init.name.assign(text.begin(), text.end());
    // The record follows the name on the stream. Leaving it unread would shift every later read by
    // its size.
    if (init.apple && (init.apple->flags & rfb_protocol::types::kAppleSessionInfoFollows) != 0) {
        std::array<std::uint8_t, AppleSessionInfo::kWireSize> record{};
        VC_CO_TRY(co_await io::read_exact(stream, record, cancel));
        auto info = AppleSessionInfo::parse(record);
        if (!info) co_return runtime::Err{decode_error(info.error())};
        init.session_info = std::move(*info);
    }
    co_return std::move(init);
}

// Tells whether the host's current request allows the given choice, so that a command the host did
// not offer is not sent to it.
bool offered(const SessionChoiceRequest& r, SessionChoice c) {
    switch (c) {
        case SessionChoice::ShareConsoleAsking:
            return r.share_asking;
        case SessionChoice::ShareConsoleWithoutAsking:
            return r.share_without_asking;
        case SessionChoice::VirtualDisplay:
            return r.virtual_display;
    }
    // Reached only for a value outside the three enumerators, which counts as not offered.
    return false;
}

// Waits for an offered ChooseSession; Cancelled on Disconnect, a closed
// channel or cancellation. Everything else is dropped.
Task<SessionChoice> wait_for_choice(Prompt& prompt, const SessionChoiceRequest& request) {
    auto& commands = prompt.commands();
    for (;;) {
        const std::size_t ready = co_await runtime::select(runtime::when_cancelled(prompt.cancel()),
                                                           runtime::when_recv(commands));
        if (ready == 0) co_return runtime::Err{SessionError::cancelled()};
        // The wait only reports that something may be ready; the command is taken here. An empty
        // channel sends the loop back to waiting, while a closed one ends it, as no choice can
        // arrive any more.
        auto received = commands.try_recv_result();
        if (!received) {
            if (received.error() == runtime::TryRecvError::Closed)
                co_return runtime::Err{SessionError::cancelled()};
            continue;
        }
        auto& cmd = *received;
        if (std::holds_alternative<session_core::session::command::Disconnect>(cmd))
            co_return runtime::Err{SessionError::cancelled()};
        if (auto* engine = std::get_if<session_core::session::command::Engine<VncCommand>>(&cmd)) {
            if (auto* choose = std::get_if<vnc_command::ChooseSession>(&engine->command)) {
                // A choice outside the request is ignored and the wait goes on, so a stale command
                // from an earlier request cannot end the handshake.
                if (offered(request, choose->choice)) co_return choose->choice;
            }
        }
    }
}

// Lets the user pick a session and repeats the exchange until the host accepts. Each round
// publishes the request, waits for a choice, sends it and reads the acknowledgement. info is taken
// by value because a refusal can replace it.
Task<void> run_session_selection(tcp::socket& stream, const runtime::CancelToken& cancel,
                                 Prompt& prompt, AppleSessionInfo info) {
    bool refused_before = false;
    const std::string client_name = session_select_client_name();
    // Bounds the rounds so that a host refusing everything ends in an error after eight choices.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Rebuilt each round, since both the host's offer and the note about an earlier refusal
        // may have changed.
        const auto request = choice_request(info, refused_before);
        prompt.publish(SessionState::SelectingSession, request);
        logging::info(prompt.context().span, kNegotiateTarget, "waiting for session choice",
                      logging::field("console_user", info.console_user),
                      logging::field("previously_refused", refused_before));
        auto choice = co_await wait_for_choice(prompt, request);
        VC_CO_TRY(choice);
        // Withdraws the request while the state stays SelectingSession, so the user is not offered
        // a choice that has already been made.
        prompt.publish(SessionState::SelectingSession, std::nullopt);
        const auto code = static_cast<std::uint8_t>(*choice);
        logging::debug(prompt.context().span, kNegotiateTarget, "session choice sent",
                       logging::field("choice", code));
        const auto message = rfb_protocol::types::encode_apple_session_select(code, client_name);
        VC_CO_TRY(co_await io::write_all(stream, message, cancel));
        std::array<std::uint8_t, 2> len_bytes{};
        VC_CO_TRY(co_await io::read_exact(stream, len_bytes, cancel));
        // The acknowledgement starts with a big-endian 16-bit length, so 01 00 announces 256
        // bytes. More than 1024 is refused before the buffer is allocated.
        const std::size_t length = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
        if (length > 1024)
            co_return runtime::Err{SessionError::protocol(
                "Apple session select acknowledgement exceeds the configured limit")};
        std::vector<std::uint8_t> payload(length);
        VC_CO_TRY(co_await io::read_exact(stream, payload, cancel));
        auto ack = AppleSessionSelectAck::parse_payload(payload);
        if (!ack) co_return runtime::Err{decode_error(ack.error())};
        logging::debug(prompt.context().span, kNegotiateTarget, "session select acknowledged",
                       logging::field("length", length), logging::field("silent", ack->silent),
                       logging::field("status", ack->status),
                       logging::raw_field(
                           "allowed", ack->session_info ? std::to_string(ack->session_info->allowed)
                                                        : std::string("none")));
        if (ack->accepted) co_return runtime::Result<void, SessionError>{};
        logging::warn(prompt.context().span, kNegotiateTarget,
                      "session choice refused by the server", logging::field("choice", code),
                      logging::field("status", ack->status));
        // A refusal may carry an updated offer for the next round; without one, the previous offer
        // is shown again.
        if (ack->session_info) info = std::move(*ack->session_info);
        refused_before = true;
    }
    co_return runtime::Err{SessionError::protocol("server refused every session selection")};
}

}  // namespace

// Takes over once the connection is secured: sends the client's init byte, reads the host's reply,
// settles the session choice if the host asks for one, and then sends the opening messages. It
// consumes secured, whose cipher moves into the returned session.
Task<NegotiatedSession> initialize_session(tcp::socket& stream, SessionConfig& config,
                                           const runtime::CancelToken& cancel, Prompt& prompt,
                                           SecuredConnection secured) {
    const bool apple_host = is_apple_host(secured.server_version, secured.security);
    // Bit 0 asks for a shared session and the two top bits are set for Apple hosts. A shared
    // session gives 0xC1 on an Apple host and 0x01 elsewhere.
    const std::uint8_t client_init =
        static_cast<std::uint8_t>((config.shared ? 1 : 0) | (apple_host ? 0xC0 : 0));
    VC_CO_TRY(
        co_await io::write_all(stream, std::span<const std::uint8_t>(&client_init, 1), cancel));

    auto init = co_await read_server_init(stream, config, cancel, apple_host);
    VC_CO_TRY(init);
    // The choice has to be settled before the opening messages, because the host's next bytes are
    // its acknowledgement and it expects a selection first.
    if (init->session_info) {
        auto selected = co_await run_session_selection(stream, cancel, prompt, *init->session_info);
        VC_CO_TRY(selected);
    }

    NegotiatedSession session;
    session.security = secured.security;
    session.server_version = secured.server_version;
    session.version = secured.version;
    // Must come before the next statement, which moves auth_cipher out of secured and would leave
    // nothing here to derive the input cipher from.
    session.input_cipher = enabled_input_cipher(secured.security, init->apple, secured.auth_cipher);
    session.auth_cipher = std::move(secured.auth_cipher);
    session.server_name = std::move(init->name);
    session.apple = init->apple;
    session.pixel_format = init->format;
    session.width = init->width;
    session.height = init->height;

    // The client's opening messages, in one write.
    std::vector<std::uint8_t> out;
    auto put = [&out](std::span<const std::uint8_t> bytes) {
        out.insert(out.end(), bytes.begin(), bytes.end());
    };
    put(rfb_protocol::client::encode_set_pixel_format(WirePixelFormat{}));
    const auto encodings = advertised_encodings(config, session.apple.has_value());
    // SetEncodings takes 4 bytes plus 4 for each encoding, so 96 bytes have room for 23. Check
    // this size when the advertised list grows.
    std::array<std::uint8_t, 96> encoded{};
    auto n = rfb_protocol::client::encode_set_encodings(encodings, encoded);
    if (!n) co_return runtime::Err{decode_error(n.error())};
    put(std::span<const std::uint8_t>(encoded).first(*n));
    // Only the Apple sign-ins yield a cipher, so these two messages are not sent after a classic
    // password or an open connection.
    if (session.auth_cipher) {
        const auto handled = handled_server_messages(config);
        put(rfb_protocol::client::encode_apple_viewer_info(1, 2, {1, 3, 0}, {10, 9, 2}, handled));
        static constexpr std::array<std::uint8_t, 12> kEncryptionRequest = {
            0x12, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
        put(kEncryptionRequest);
    }
    // Sent only when the host's capability bits include this one. A view-only profile requests
    // mode 0, any other mode 2; the flags in the log do not influence the choice.
    if (session.apple && (session.apple->capabilities[1] & 0x20) != 0) {
        const std::uint8_t mode = config.view_only ? 0 : 2;
        logging::debug(prompt.context().span, kNegotiateTarget, "Apple mode set",
                       logging::field("mode", mode),
                       logging::field("observe_only", (session.apple->flags & 1) != 0),
                       logging::field("may_control", (session.apple->flags & 2) != 0));
        const std::array<std::uint8_t, 4> message = {0x0a, 0x00, 0x00, mode};
        put(message);
    }
    if (session.apple && (session.apple->capabilities[2] & 0x04) != 0) {
        put(rfb_protocol::client::encode_apple_auto_pasteboard(true));
        put(std::array<std::uint8_t, 4>{});
    }
    // The ordinary path starts by requesting the whole framebuffer. It is skipped only when both
    // the flag and a decoder factory are present, the same pair MediaControl::enter needs; with
    // the flag alone the session still gets its first picture this way.
    if (!(config.high_performance && config.media_decoder_factory)) {
        put(rfb_protocol::client::encode_framebuffer_update_request(
            rfb_protocol::types::Rect{0, 0, session.width, session.height}, false));
    }
    // None of the opening messages reaches the host before this point, so an encoding failure
    // above does not leave it with a partial set.
    VC_CO_TRY(co_await io::write_all(stream, out, cancel));
    co_return std::move(session);
}

// Joins the two stages on one stream. The options matter only to the first, and the second starts
// only after the security result was accepted.
Task<NegotiatedSession> negotiate(tcp::socket& stream, SessionConfig& config,
                                  const runtime::CancelToken& cancel, Prompt& prompt,
                                  NegotiateOptions options) {
    auto secured = co_await negotiate_security(stream, config, cancel, prompt, options);
    VC_CO_TRY(secured);
    co_return co_await initialize_session(stream, config, cancel, prompt, std::move(*secured));
}

}  // namespace vnc_engine::session::negotiate
