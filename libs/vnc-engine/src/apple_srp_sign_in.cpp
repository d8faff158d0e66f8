// The SRP sign-in on the stream: the messages in order, the account taken
// from the answer, the configuration or a prompt, and the PBKDF2 derivation
// handed to the blocking pool so that the session's strand stays free.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "runtime/co_try.hpp"
#include "runtime/runtime.hpp"
#include "session/io.hpp"
#include "text.hpp"
#include "vnc_engine/apple_srp.hpp"

namespace vnc_engine::apple_srp {

namespace asio = boost::asio;
using session_core::error::FailureHint;
using session_core::error::SessionErrorKind;
using session_core::session::CredentialKind;
using session_core::session::Credentials;

template <class T>
using Result = runtime::Result<T, SessionError>;

namespace {

// Size of the three message buffers in authenticate_apple_srp. With the 4-byte length prefix, a
// server message may carry at most 8188 body bytes here, even if the configured limit is higher.
constexpr std::size_t kMessageBuffer = 8192;

// Gives a view of the text without copying it, so the string behind it must outlive the returned
// bytes.
Bytes text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Wire parse and encode failures get the Decode kind; a well-formed message of the wrong type is
// reported through SessionError::protocol instead.
SessionError decode_error(const rfb_protocol::ProtocolError& error) {
    return SessionError(SessionErrorKind::Decode, error.text());
}

}  // namespace

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Adapts a concrete socket type to ByteStream, so that the sign-in is written once for TCP and
// local sockets. Both calls pass the cancel token on to the session's I/O helpers.
template <class Socket>
class SocketStream final : public ByteStream {
  public:
    SocketStream(Socket& socket, const runtime::CancelToken& cancel)
        : socket_(socket), cancel_(cancel) {}

    asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> out) override {
        return session::io::read_exact(socket_, out, cancel_);
    }
    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) override {
        return session::io::write_all(socket_, bytes, cancel_);
    }

  private:
    // Held by reference: the socket must outlive the stream. The token beside it is the stream's
    // own copy.
    Socket& socket_;
    runtime::CancelToken cancel_;
};

// The exchange's checks and the derivation of x, with copies of what they
// read: the job may outlive the sign-in when the session is cancelled.
struct DeriveJob {
    // Runs on the session's side, before the job is handed over, and copies the password and the
    // challenge numbers. After that the worker reads nothing that belongs to the sign-in.
    DeriveJob(const rfb_protocol::apple_srp::Exchange& ex, Bytes password_bytes)
        : password(password_bytes),
          modulus(ex.modulus.begin(), ex.modulus.end()),
          generator(ex.generator.begin(), ex.generator.end()),
          salt(ex.salt.begin(), ex.salt.end()),
          server_public(ex.server_public.begin(), ex.server_public.end()),
          iterations(ex.iterations) {}

    // Rebuilds an Exchange from the job's own copies and checks it before the costly derivation. A
    // failed check comes back as the error of x, so the caller cannot reach complete_exchange with
    // unchecked numbers.
    Result<runtime::SecretBuffer> run() {
        rfb_protocol::apple_srp::Exchange ex;
        ex.modulus = modulus;
        ex.generator = generator;
        ex.salt = salt;
        ex.server_public = server_public;
        ex.iterations = iterations;
        VC_TRY(check_exchange(ex));
        return derive_secret(password.bytes(), salt, iterations, &stop);
    }

    runtime::SecretBuffer password;
    std::vector<std::uint8_t> modulus, generator, salt, server_public;
    std::uint64_t iterations = 0;
    // Set by the cancel callback while the worker may be running, hence atomic. derive_secret
    // receives its address, so the job has to stay alive until run returns.
    std::atomic<bool> stop{false};
};

// The checks (a safe-prime test of an unknown group takes a second or more)
// and x on the blocking pool; the session's cancellation ends the wait at
// once and stops the derivation at its next poll.
asio::awaitable<Result<runtime::SecretBuffer>> derive_on_pool(runtime::Runtime* rt,
                                                              std::shared_ptr<DeriveJob> job,
                                                              const runtime::CancelToken& cancel) {
    // Without a runtime the job runs right here and holds up the caller until it is done; the
    // cancel token is not consulted on this path.
    if (rt == nullptr) co_return job->run();
    if (cancel.is_cancelled()) co_return runtime::Err{SessionError::cancelled()};
    // The callback owns a reference to the job, so writing the flag stays valid even after the
    // sign-in has dropped its own.
    auto registration = cancel.on_cancel([job] { job->stop.store(true); });
    auto work = [job] { return job->run(); };
    auto task = rt->spawn_blocking(std::move(work));
    auto stopped = cancel.cancelled();
    // The result is a variant in operand order: index 0 carries the derivation's result and index
    // 1 means that cancellation came first. Swapping the operands would swap the meaning of the
    // index below.
    auto raced = co_await (std::move(task) || std::move(stopped));
    if (raced.index() == 1) co_return runtime::Err{SessionError::cancelled()};
    co_return std::move(std::get<0>(raced));
}

}  // namespace

// The returned stream refers to the caller's socket and must be dropped before it. The overload
// below does the same for local stream sockets.
std::unique_ptr<ByteStream> socket_stream(asio::ip::tcp::socket& socket,
                                          const runtime::CancelToken& cancel) {
    return std::make_unique<SocketStream<asio::ip::tcp::socket>>(socket, cancel);
}

std::unique_ptr<ByteStream> socket_stream(asio::local::stream_protocol::socket& socket,
                                          const runtime::CancelToken& cancel) {
    return std::make_unique<SocketStream<asio::local::stream_protocol::socket>>(socket, cancel);
}

// Reads one length-prefixed message into buffer, which must hold at least 4 bytes, and parses
// prefix and body together. A rejection by the server becomes a BadCredentials error here, so
// callers have only unexpected message types left to handle.
asio::awaitable<Result<rfb_protocol::apple_srp::ServerSrpMessage>> read_apple_srp_message(
    ByteStream& stream, std::span<std::uint8_t> buffer,
    const rfb_protocol::decoder::ProtocolLimits& limits) {
    VC_CO_TRY(co_await stream.read_exact(buffer.first(4)));
    // The length is big-endian: 00 00 01 02 means 258 body bytes, 262 with the prefix. The 64-bit
    // type keeps m + 4 below from overflowing even for FF FF FF FF.
    const std::uint64_t m = std::uint64_t{buffer[0]} << 24 | std::uint64_t{buffer[1]} << 16 |
                            std::uint64_t{buffer[2]} << 8 | buffer[3];
    // Checked before the body is read, because m comes from the server and subspan(4, m) must stay
    // inside the buffer.
    if (m > limits.max_srp_message || m + 4 > buffer.size()) {
        co_return runtime::Err{
            SessionError::protocol("Apple SRP message exceeds the configured protocol limit")};
    }
    VC_CO_TRY(co_await stream.read_exact(buffer.subspan(4, m)));
    auto parsed = rfb_protocol::apple_srp::parse_server_message(buffer.first(m + 4), limits);
    if (parsed.is_err()) co_return runtime::Err{decode_error(parsed.error())};
    if (std::holds_alternative<rfb_protocol::apple_srp::Rejection>(parsed->body)) {
        co_return runtime::Err{SessionError(SessionErrorKind::AuthenticationRejected,
                                            "the server rejected the account or password",
                                            FailureHint(FailureHint::Tag::BadCredentials))};
    }
    co_return std::move(*parsed);
}

// Runs the whole exchange in order: hello, server key, encrypted identity, challenge, proof,
// server evidence. It returns the cipher built from the wrapping key, and does so only after the
// server's evidence has been verified.
asio::awaitable<Result<auth::AppleInputCipher>> authenticate_apple_srp(SrpSignIn& in) {
    namespace wire = rfb_protocol::apple_srp;
    runtime::RandomSource& random = runtime::random_or_os(in.random);

    // The type byte goes out together with the hello.
    std::array<std::uint8_t, 1 + wire::kHelloSize> hello{};
    hello[0] = 33;
    const auto body = wire::encode_hello();
    std::copy(body.begin(), body.end(), hello.begin() + 1);
    VC_CO_TRY(co_await in.stream.write_all(hello));

    std::vector<std::uint8_t> key_buffer(kMessageBuffer, 0);
    std::vector<std::uint8_t> client_buffer(kMessageBuffer, 0);
    std::vector<std::uint8_t> server_buffer(kMessageBuffer, 0);

    auto key_message = co_await read_apple_srp_message(in.stream, key_buffer, in.limits);
    VC_CO_TRY(key_message);
    const auto* public_key = std::get_if<wire::PublicKey>(&key_message->body);
    if (!public_key) {
        co_return runtime::Err{SessionError::protocol(
            "server answered the Apple SRP hello with something other than its public key")};
    }
    // The key is parsed before the account is chosen, so an unusable key ends the sign-in without
    // prompting the user.
    auto key = parse_rsa_public_key(public_key->key);
    VC_CO_TRY(key);

    // The account: the answer's, else the configured one, else ask now.
    const bool configured = in.apple_username.has_value() && in.apple_password.has_value();
    // The prompt needs three things: no answer yet, no complete configured pair, and a callback.
    // Without a callback the configured branch below reports which part is missing.
    if (!in.answer && !configured && in.ask_account) {
        auto asked = co_await in.ask_account();
        VC_CO_TRY(asked);
        // Kept in the sign-in state rather than in a local, since account and password become
        // views into it and it is read again after the server is verified.
        in.answer = std::move(*asked);
    }
    Bytes account;
    Bytes password;
    bool from_answer = false;
    if (in.answer && in.answer->kind() == CredentialKind::AppleAccount) {
        auto& answered = std::get<Credentials::AppleAccount>(in.answer->value);
        account = text_bytes(answered.account);
        password = answered.password.bytes();
        from_answer = true;
        if (account.empty()) {
            co_return runtime::Err{
                SessionError(SessionErrorKind::AuthenticationRejected,
                             "server requires Apple account credentials",
                             FailureHint(FailureHint::Tag::NameAndPasswordRequired))};
        }
    } else {
        // Also reached when an answer exists but is of another credential kind; the configured
        // values are then used.
        if (!in.apple_username || in.apple_username->empty()) {
            co_return runtime::Err{
                SessionError(SessionErrorKind::AuthenticationRejected,
                             "server requires Apple account credentials",
                             FailureHint(FailureHint::Tag::NameAndPasswordRequired))};
        }
        if (!is_valid_utf8(in.apple_username->bytes())) {
            co_return runtime::Err{SessionError::protocol("Apple account name is not valid UTF-8")};
        }
        if (!in.apple_password || !is_valid_utf8(in.apple_password->bytes())) {
            co_return runtime::Err{SessionError(SessionErrorKind::AuthenticationRejected,
                                                "server requires an Apple account password",
                                                FailureHint(FailureHint::Tag::PasswordRequired))};
        }
        account = in.apple_username->bytes();
        password = in.apple_password->bytes();
    }

    {
        // The account goes out encrypted under the server's RSA key. The inner scope drops the
        // ciphertext before the challenge is awaited.
        auto ciphertext = encrypt_identity(*key, account, random);
        VC_CO_TRY(ciphertext);
        auto written = wire::encode_identity(*ciphertext, client_buffer);
        if (written.is_err()) co_return runtime::Err{decode_error(written.error())};
        VC_CO_TRY(co_await in.stream.write_all(std::span(client_buffer).first(*written)));
    }

    auto step = co_await read_apple_srp_message(in.stream, server_buffer, in.limits);
    VC_CO_TRY(step);
    const auto* exchange = std::get_if<wire::Exchange>(&step->body);
    if (!exchange) {
        co_return runtime::Err{SessionError::protocol(
            "server answered the Apple SRP identity with something other than a challenge")};
    }

    ExchangeSecrets secrets;
    // Drawn before the slow derivation, so a failing random source ends the sign-in without
    // starting a job.
    VC_CO_TRY(draw_exchange_secrets(random, secrets));
    auto job = std::make_shared<DeriveJob>(*exchange, password);
    auto x = co_await derive_on_pool(in.runtime, job, in.cancel);
    // Gives up this side's reference. After a cancellation the worker may still hold the job, and
    // the password copy then goes with the last reference.
    job.reset();
    VC_CO_TRY(x);
    auto srp = complete_exchange(*exchange, x->bytes(), secrets.a, secrets.iv);
    // Cleared before srp is tested, so x is wiped on the error path as well.
    x->clear();
    VC_CO_TRY(srp);

    // The buffer still holds the identity message; the proof is encoded over zeros instead.
    std::fill(client_buffer.begin(), client_buffer.end(), std::uint8_t{0});
    auto proof = wire::encode_proof(srp->client_public(), srp->evidence(), exchange->options,
                                    srp->iv(), client_buffer);
    if (proof.is_err()) co_return runtime::Err{decode_error(proof.error())};
    VC_CO_TRY(co_await in.stream.write_all(std::span(client_buffer).first(*proof)));

    // Refills server_buffer, which held the challenge. Nothing from here on reads exchange.
    auto evidence_message = co_await read_apple_srp_message(in.stream, server_buffer, in.limits);
    VC_CO_TRY(evidence_message);
    const auto* evidence = std::get_if<wire::Evidence>(&evidence_message->body);
    if (!evidence) {
        co_return runtime::Err{SessionError::protocol(
            "server answered the Apple SRP evidence with something other than its own")};
    }
    VC_CO_TRY(srp->verify_server(evidence->m2));

    // Only after verify_server has succeeded does a prompted account replace the configured one; a
    // failed attempt leaves the configuration as it was.
    if (from_answer) {
        auto& answered = std::get<Credentials::AppleAccount>(in.answer->value);
        in.apple_username = runtime::SecretBuffer(text_bytes(answered.account));
        in.apple_password = answered.password.clone();
    }
    auto wrapping = srp->wrapping_key();
    auth::AppleInputCipher cipher(wrapping);
    // The cipher has copied the key in its constructor, so this local copy can be wiped at once.
    runtime::secure_wipe(wrapping.data(), wrapping.size());
    co_return std::move(cipher);
}

}  // namespace vnc_engine::apple_srp
