// The Apple SRP sign-in against an independent host: the SRP server side
// is plain BIGNUM arithmetic with OpenSSL's own PBKDF2 and RSA
// (support/apple_host), the client is the engine's code over a socketpair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "runtime/runtime.hpp"
#include "vnc_engine/apple_record.hpp"
#include "vnc_engine/apple_srp.hpp"
#include "vnc_engine_testing/apple_host.hpp"

namespace {

namespace asio = boost::asio;
namespace srp = vnc_engine::apple_srp;
namespace wire = rfb_protocol::apple_srp;
using session_core::error::FailureHint;
using session_core::error::SessionError;
using session_core::error::SessionErrorKind;
using session_core::session::Credentials;
using vnc_test::Bytes;
using vnc_test::Peer;
using vnc_test::apple::SrpHost;
using vnc_test::apple::SrpHostParams;
using Tag = FailureHint::Tag;

using CipherResult = runtime::Result<vnc_engine::auth::AppleInputCipher, SessionError>;

// The span borrows the string's bytes, so the string has to outlive it. A temporary is fine inside
// the full expression that creates it, as in view(longest + "n") handed straight to a call. The
// length comes from size(), so zero bytes inside the text count and no terminator is added.
std::span<const std::uint8_t> view(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The exchange a host message carries, parsed by the wire reader.
struct ParsedExchange {
    // Held beside the exchange so that the bytes it was read from live at least as long as the
    // parsed form.
    Bytes message;
    wire::Exchange exchange;
};
// Takes a message that must be a challenge: std::get throws if the reader found another kind, and
// gtest reports the exception. The bytes are moved into the result first and parsed from there, so
// the parse reads the buffer that is returned. The check is an EXPECT because ASSERT needs a
// function returning void.
ParsedExchange parse_exchange_message(Bytes message) {
    ParsedExchange out{std::move(message), {}};
    auto parsed = wire::parse_server_message(out.message, {});
    EXPECT_TRUE(parsed.is_ok());
    out.exchange = std::get<wire::Exchange>(parsed->body);
    return out;
}

// Turns a cipher into something two tests can compare: under the same key the same fixed block
// must give the same output, so the key itself need not be read out of the cipher. encrypt_block
// works in place on the local array.
std::array<std::uint8_t, 16> encrypt_with(const vnc_engine::auth::AppleInputCipher& c) {
    std::array<std::uint8_t, 16> block{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    c.encrypt_block(block);
    return block;
}

// Fails after a number of successful fills.
class FailAfter final : public runtime::RandomSource {
  public:
    explicit FailAfter(int ok) : ok_(ok) {}
    runtime::Result<void, runtime::RandomError> fill(std::span<std::uint8_t> out) override {
        // The counter is tested before it is lowered. With ok = 1 the first call sees 1 and fills,
        // the second sees 0 and fails, and later calls see negative numbers and fail too. With ok
        // = 0 the very first draw fails.
        if (ok_-- <= 0) return runtime::Err{runtime::RandomError::Unavailable};
        return seeded_.fill(out);
    }

  private:
    int ok_;
    runtime::SeededRandom seeded_{99};
};

// ---- a sign-in over a socketpair ----

asio::awaitable<void> drive(srp::SrpSignIn* in, std::promise<CipherResult>* done) {
    // The sign-in and the promise both live in the stack frame of SignIn::run, which waits for the
    // future before it returns, so the raw pointers stay valid across each suspension.
    auto result = co_await srp::authenticate_apple_srp(*in);
    done->set_value(std::move(result));
}

// One client run: a test fills the fields, calls run and then reads them again. The sign-in works
// on username and password themselves, not on private copies, which is how a test can see whose
// account was kept at the end.
struct SignIn {
    std::optional<runtime::SecretBuffer> username;
    std::optional<runtime::SecretBuffer> password;
    std::optional<Credentials> answer;
    // When nothing is assigned here, a sign-in that lacks a name or password has to fail with a
    // hint saying what is needed, as MissingOrUnusableCredentials checks.
    srp::AskAccount ask;
    rfb_protocol::decoder::ProtocolLimits limits;
    runtime::CancelToken cancel;
    // When false, run passes a null runtime to the sign-in, so there is no blocking pool to move
    // the password derivation to and it runs on the coroutine's own thread.
    bool use_pool = true;
    // Filled from the host's thread under the lock in run. Tests read it without the lock, which
    // works because run has joined that thread before it returns.
    std::vector<std::string> host_failures;
    // Before the sign-in: the client's end, blocking, for the steps ahead of it.
    std::function<void(Peer&)> before;
    // After the sign-in: the client's end, blocking, for record-layer steps.
    std::function<void(Peer&, const vnc_engine::auth::AppleInputCipher&)> after;

    SignIn& configured(std::string_view user, std::string_view pass) {
        username = runtime::SecretBuffer::from_text(user);
        password = runtime::SecretBuffer::from_text(pass);
        return *this;
    }

    // Runs one sign-in against a scripted host. The host gets one socket end on its own thread;
    // the calling thread runs the optional before step on the other end, hands that end to asio,
    // spawns the coroutine and blocks for its result. The optional after step follows, then the
    // teardown. The sign-in's outcome is returned, while complaints from the host's side go to
    // host_failures, so a test has to look at both.
    CipherResult run(const std::function<void(Peer&)>& host) {
        // Created by the first run and shared by the later ones. Since it outlives each run, no
        // handler that refers to a run's locals may still be queued when that run returns; the
        // waits below see to this.
        static runtime::Runtime rt{runtime::RuntimeOptions{2}};
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        std::mutex mutex;
        // The descriptor is captured by value and the rest by reference, which holds because the
        // thread is joined before the frame ends. The host has to be running before the before
        // step, since that step blocks on bytes the host sends.
        std::thread server([&, fd = fds[1]] {
            Peer peer(fd);
            // Host complaints are collected instead of failing the test at once, because some
            // scripts, such as the one with a wrong password, are expected to end badly for the
            // host.
            peer.on_fail = [&](std::string m) {
                std::lock_guard lock(mutex);
                host_failures.push_back(std::move(m));
            };
            host(peer);
            ::shutdown(fd, SHUT_WR);
            // The host's sending half is shut by now, so a client still waiting for a message gets
            // end of stream instead of hanging. The descriptor itself stays open until run closes
            // it after the join.
            peer.drain();
        });
        // This must happen while fds[0] is still a plain blocking descriptor, before asio takes
        // it. The code relies on Peer leaving the descriptor open when it goes out of scope, as
        // the same descriptor is used for the sign-in right after.
        if (before) {
            Peer client(fds[0]);
            client.on_fail = [](std::string m) { ADD_FAILURE() << "client: " << m; };
            before(client);
        }
        auto strand = rt.make_strand();
        asio::local::stream_protocol::socket socket(strand);
        // From here the socket owns fds[0]. That is why the end of run closes this side through
        // the socket and only fds[1] by hand.
        socket.assign(asio::local::stream_protocol(), fds[0]);
        auto stream = srp::socket_stream(socket, cancel);
        // A fixed seed makes the client draw the same random bytes in each run, so a failing case
        // can be repeated.
        runtime::SeededRandom random(1234);
        srp::SrpSignIn in{*stream,  cancel, limits, username,
                          password, answer, ask,    use_pool ? &rt : nullptr,
                          &random};
        std::promise<CipherResult> done;
        auto future = done.get_future();
        rt.spawn(strand, drive(&in, &done));
        // A stuck sign-in fails the test after 30 seconds instead of blocking the whole suite.
        // Even then run cancels and waits without a limit, because the coroutine still points at
        // objects in this frame.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "sign-in did not finish";
            cancel.cancel();
            future.wait();
        }
        auto result = future.get();
        if (after && result.is_ok()) {
            // Asio switches a socket to non-blocking mode for its asynchronous operations, and
            // Peer expects blocking reads and writes. Without clearing the flag, a read ahead of
            // the host's data would fail with EAGAIN instead of waiting.
            const int fd = socket.native_handle();
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            Peer client(fd);
            client.on_fail = [](std::string m) { ADD_FAILURE() << "client: " << m; };
            after(client, *result);
        }
        ::shutdown(socket.native_handle(), SHUT_RDWR);
        // The shutdown just before this gives the host end of stream. In the reverse order, a host
        // still reading from the client would never finish and the join would hang.
        server.join();
        std::promise<void> closed;
        // The socket is closed on its own strand, so the close cannot overlap a handler of the
        // sign-in that is still running there. The wait that follows keeps socket and closed alive
        // until the posted lambda has finished with them.
        asio::post(strand, [&] {
            socket.close();
            closed.set_value();
        });
        closed.get_future().wait();
        ::close(fds[1]);
        return result;
    }
};

// The host's opening: the hello, then `rest`.
std::function<void(Peer&)> after_hello(std::function<void(Peer&)> rest) {
    // The script is moved into the returned function, which therefore does not depend on the
    // caller's object. After a wrong hello the script is skipped and the host ends, so the client
    // sees a closed stream instead of waiting for a key.
    return [rest = std::move(rest)](Peer& peer) {
        if (!peer.expect(vnc_test::apple::srp_hello(), "hello")) return;
        rest(peer);
    };
}

// The hint is compared even when the caller gives none: the default means that the error must
// carry no hint. A failed ASSERT leaves just this helper, and the calling test goes on with its
// next line.
void expect_error(const CipherResult& r, SessionErrorKind kind, const std::string& message,
                  std::optional<FailureHint> hint = std::nullopt) {
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, kind) << r.error().message;
    EXPECT_EQ(r.error().message, message);
    EXPECT_EQ(r.error().hint, hint);
}

// ---- end to end ----

TEST(AppleSrpSignIn, SignsInWithConfiguredAccountAndAgreesOnTheWrappingKey) {
    SrpHost host({});
    bool served = false;
    SignIn sign_in;
    sign_in.configured(host.params().account, host.params().password);
    auto result = sign_in.run(after_hello([&](Peer& peer) { served = host.serve(peer); }));
    ASSERT_TRUE(result.is_ok()) << result.error().message;
    EXPECT_TRUE(served);
    // gtest evaluates the streamed part when the check has failed, and then the list has an entry,
    // so front() is not called on an empty list.
    EXPECT_TRUE(sign_in.host_failures.empty()) << sign_in.host_failures.front();
    EXPECT_EQ(encrypt_with(*result),
              encrypt_with(vnc_engine::auth::AppleInputCipher(host.wrapping_key())));
}

TEST(AppleSrpSignIn, FollowsTheHostsOpeningToTheSecurityResult) {
    SrpHost host({});
    bool served = false;
    SignIn sign_in;
    sign_in.configured(host.params().account, host.params().password);
    // These bytes must be consumed here, because the sign-in takes the next bytes from the host as
    // its public key message. In the type list, 2 is the count and 30 and 33 are the two offered
    // types.
    sign_in.before = [](Peer& client) {
        // What the negotiation does ahead of the sign-in.
        if (!client.expect(vnc_test::apple::banner_3889(), "banner")) return;
        client.send(vnc_test::apple::banner_3889());
        client.expect({2, 30, 33}, "security types");
    };
    sign_in.after = [](Peer& client, const vnc_engine::auth::AppleInputCipher&) {
        // Four zero bytes are RFB's success result. Reading them intact straight after the sign-in
        // shows that it consumed exactly its own messages and left the next one in the socket.
        client.expect(vnc_test::u32(0), "security result");
    };
    auto result =
        sign_in.run([&](Peer& peer) { served = vnc_test::apple::serve_srp_sign_in(peer, host); });
    ASSERT_TRUE(result.is_ok()) << result.error().message;
    EXPECT_TRUE(served);
    EXPECT_TRUE(sign_in.host_failures.empty()) << sign_in.host_failures.front();
}

TEST(AppleSrpSignIn, AsksAfterThePublicKeyAndKeepsTheAnswerOnlyAfterSuccess) {
    for (const bool right : {false, true}) {
        SrpHost host({});
        int asked = 0;
        bool key_sent = false;
        SignIn sign_in;
        // The checks inside are EXPECTs because ASSERT contains a plain return, which a coroutine
        // may not have.
        sign_in.ask = [&]() -> asio::awaitable<runtime::Result<Credentials, SessionError>> {
            ++asked;
            EXPECT_TRUE(key_sent);
            co_return Credentials::apple_account(
                host.params().account,
                runtime::SecretBuffer::from_text(right ? host.params().password : "wrong"));
        };
        auto result = sign_in.run(after_hello([&](Peer& peer) {
            // The flag is raised after the hello has arrived and before serve starts, so a sign-in
            // that asked before sending its hello would find it false. The result of serve is
            // dropped, since one of the two rounds is meant to be refused.
            key_sent = true;
            host.serve(peer);
        }));
        EXPECT_EQ(asked, 1);
        if (right) {
            ASSERT_TRUE(result.is_ok()) << result.error().message;
            ASSERT_TRUE(sign_in.username && sign_in.password);
            // Both fields began empty, so their contents can only have come from the answer,
            // stored once the host had accepted it.
            EXPECT_EQ(sign_in.username->view(), host.params().account);
            EXPECT_EQ(sign_in.password->view(), host.params().password);
        } else {
            // The host refuses the proof of a wrong password.
            expect_error(result, SessionErrorKind::AuthenticationRejected,
                         "the server rejected the account or password", Tag::BadCredentials);
            // A refused answer must leave nothing behind, or the rejected password would look like
            // a configured one.
            EXPECT_FALSE(sign_in.username || sign_in.password);
        }
    }
}

TEST(AppleSrpSignIn, AnsweredCredentialsWinOverConfiguredOnes) {
    SrpHost host({});
    SignIn sign_in;
    sign_in.configured("someone-else", "old");
    sign_in.answer = Credentials::apple_account(
        host.params().account, runtime::SecretBuffer::from_text(host.params().password));
    sign_in.ask = [&]() -> asio::awaitable<runtime::Result<Credentials, SessionError>> {
        // Being called at all is the failure here. The cancelled error then ends the sign-in
        // quickly instead of letting it continue with made-up credentials.
        ADD_FAILURE() << "asked although an answer exists";
        co_return runtime::Err{SessionError::cancelled()};
    };
    auto result = sign_in.run(after_hello([&](Peer& peer) { host.serve(peer); }));
    ASSERT_TRUE(result.is_ok()) << result.error().message;
    // The run started with "someone-else" as the configured name, so this also shows that the
    // answered name replaced it.
    EXPECT_EQ(sign_in.username->view(), host.params().account);
}

TEST(AppleSrpSignIn, WrongServerEvidenceFailsWithServerProofFailed) {
    // A wrong M2, and M2 of 63 and 65 bytes whose first bytes are right.
    for (int variant = 0; variant < 3; ++variant) {
        SrpHost host({});
        SignIn sign_in;
        sign_in.configured(host.params().account, host.params().password);
        // The host's steps are written out instead of calling serve, so that the last message can
        // be altered after an otherwise correct exchange.
        auto result = sign_in.run(after_hello([&](Peer& peer) {
            peer.send(host.public_key_message());
            host.read_identity(peer);
            peer.send(host.exchange_message());
            auto proof = host.read_proof(peer);
            // The host has to take the client's proof before m2() is asked for, because that value
            // covers the client's public value and evidence. A failed ASSERT returns from this
            // lambda, not from the test.
            ASSERT_TRUE(proof && host.accept(*proof));
            Bytes m2 = host.m2();
            // The right value has 64 bytes. Variant 0 flips one bit in the middle, variant 1 cuts
            // it to 63 bytes and variant 2 extends it to 65. In the last two, the bytes both sides
            // have in common match, so a comparison over the shorter length would wrongly accept
            // them.
            if (variant == 0) m2[17] ^= 0x40;
            if (variant == 1) m2.pop_back();
            if (variant == 2) m2.push_back(0);
            peer.send(SrpHost::step_message(SrpHost::evidence_payload(m2)));
        }));
        expect_error(result, SessionErrorKind::AuthenticationRejected,
                     "the server's SRP proof does not match the negotiated session key",
                     Tag::ServerProofFailed);
    }
}

TEST(AppleSrpSignIn, RefusesMessagesOutOfOrderAndRejections) {
    // Used just to produce a well-formed challenge that can be sent right after the hello, a point
    // at which the case's own host has not yet read an identity.
    SrpHost reference({});
    const Bytes exchange = reference.exchange_message();
    // An empty message means that the text is not compared, as in the decode case; kind and hint
    // are checked for each row.
    struct Case {
        const char* name;
        std::function<void(Peer&, SrpHost&)> script;
        SessionErrorKind kind;
        std::string message;
        std::optional<FailureHint> hint;
    };
    const std::vector<Case> cases = {
        {"exchange after hello", [&](Peer& p, SrpHost&) { p.send(exchange); },
         SessionErrorKind::Protocol,
         "server answered the Apple SRP hello with something other than its public key",
         std::nullopt},
        {"rejection after hello", [](Peer& p, SrpHost&) { p.send(SrpHost::rejection_message()); },
         SessionErrorKind::AuthenticationRejected, "the server rejected the account or password",
         Tag::BadCredentials},
        {"key after identity",
         [](Peer& p, SrpHost& h) {
             p.send(h.public_key_message());
             h.read_identity(p);
             p.send(h.public_key_message());
         },
         SessionErrorKind::Protocol,
         "server answered the Apple SRP identity with something other than a challenge",
         std::nullopt},
        {"rejection after identity",
         [](Peer& p, SrpHost& h) {
             p.send(h.public_key_message());
             h.read_identity(p);
             p.send(SrpHost::rejection_message());
         },
         SessionErrorKind::AuthenticationRejected, "the server rejected the account or password",
         Tag::BadCredentials},
        {"exchange after proof",
         [](Peer& p, SrpHost& h) {
             p.send(h.public_key_message());
             h.read_identity(p);
             // The same bytes go out twice. The first copy is accepted and answered with a proof,
             // so the second can be refused for its place in the sequence and not for its
             // contents.
             const Bytes ex = h.exchange_message();
             p.send(ex);
             h.read_proof(p);
             p.send(ex);
         },
         SessionErrorKind::Protocol,
         "server answered the Apple SRP evidence with something other than its own", std::nullopt},
        {"short step message",
         [](Peer& p, SrpHost&) {
             // The length prefix announces two bytes and two bytes follow, so the message is
             // complete on the stream and the failure comes from decoding its body, not from a
             // closed connection.
             p.send({0, 0, 0, 2, 0, 0});
         },
         SessionErrorKind::Decode, "", std::nullopt},
        {"unreadable key",
         [](Peer& p, SrpHost&) {
             // The DER is a sequence of three bytes holding the integer 1. The outer sequence
             // opens correctly, but the key parser wants another sequence inside it, for the
             // algorithm, and meets an integer tag.
             p.send(SrpHost::public_key_message({0x30, 0x03, 0x02, 0x01, 0x01}));
         },
         SessionErrorKind::Protocol, "invalid Apple SRP exchange: unexpected DER tag",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SrpHost host({});
        SignIn sign_in;
        sign_in.configured(host.params().account, host.params().password);
        auto result = sign_in.run(after_hello([&](Peer& p) { c.script(p, host); }));
        ASSERT_TRUE(result.is_err());
        EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
        if (!c.message.empty()) {
            EXPECT_EQ(result.error().message, c.message);
        }
        EXPECT_EQ(result.error().hint, c.hint);
    }
}

TEST(AppleSrpSignIn, MessageOverTheLimitFailsBeforeItsBody) {
    // Over the configured limit, and over the 8,192-byte buffer.
    for (const std::uint32_t length : {1000u, 8189u}) {
        SignIn sign_in;
        sign_in.configured("a", "b");
        if (length == 1000) sign_in.limits.max_srp_message = 999;
        // Only the length is sent: a client waiting for the body would hang.
        auto result = sign_in.run(after_hello([&](Peer& p) {
            p.send(vnc_test::u32(length));
            p.expect_eof();
        }));
        expect_error(result, SessionErrorKind::Protocol,
                     "Apple SRP message exceeds the configured protocol limit");
    }
}

TEST(AppleSrpSignIn, MissingOrUnusableCredentials) {
    struct Case {
        std::optional<std::string> user, pass;
        SessionErrorKind kind;
        std::string message;
        std::optional<FailureHint> hint;
    };
    // The rows also fix the order of the checks. With a password but no name, the missing name is
    // reported. A name with a stray 0xff byte is a protocol error, while a password ending in
    // 0xc3, the first half of a two-byte UTF-8 sequence, is treated like a missing one.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, SessionErrorKind::AuthenticationRejected,
         "server requires Apple account credentials", Tag::NameAndPasswordRequired},
        {std::nullopt, "pw", SessionErrorKind::AuthenticationRejected,
         "server requires Apple account credentials", Tag::NameAndPasswordRequired},
        {"alice", std::nullopt, SessionErrorKind::AuthenticationRejected,
         "server requires an Apple account password", Tag::PasswordRequired},
        {std::string("al\xff"
                     "ice"),
         "pw", SessionErrorKind::Protocol, "Apple account name is not valid UTF-8", std::nullopt},
        {"alice", std::string("p\xc3"), SessionErrorKind::AuthenticationRejected,
         "server requires an Apple account password", Tag::PasswordRequired},
    };
    for (const auto& c : cases) {
        SignIn sign_in;
        if (c.user) sign_in.username = runtime::SecretBuffer::from_text(*c.user);
        if (c.pass) sign_in.password = runtime::SecretBuffer::from_text(*c.pass);
        SrpHost host({});
        // The host sends its key in each row because the sign-in turns to the credentials after
        // that message. Waiting for end of stream then shows that no identity was written with
        // unusable ones.
        auto result = sign_in.run(after_hello([&](Peer& p) {
            p.send(host.public_key_message());
            p.expect_eof();  // nothing more is written
        }));
        SCOPED_TRACE(c.message);
        expect_error(result, c.kind, c.message, c.hint);
        EXPECT_TRUE(sign_in.host_failures.empty());
    }
}

TEST(AppleSrpSignIn, CancellationStopsTheDerivationOnTheBlockingPool) {
    // The largest accepted iteration count would take many seconds.
    SrpHostParams params;
    params.iterations = 1;  // the host's own verifier does not matter here
    SrpHost host(params);
    SignIn sign_in;
    sign_in.configured(host.params().account, host.params().password);
    // Timed from the cancellation, not from the start: on a loaded machine the
    // hello and the key exchange alone can take a good part of a second.
    std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
    auto result = sign_in.run(after_hello([&](Peer& p) {
        p.send(host.public_key_message());
        host.read_identity(p);
        // The group and the public value 5 have to pass the client's checks, since a refused
        // exchange would end the sign-in before any derivation. The iteration count is the one
        // expensive part of this message.
        p.send(SrpHost::step_message(SrpHost::exchange_payload(
            host.params().group.modulus, {2}, params.salt, {5}, srp::kMaxIterations, "x")));
        // The pause gives the client time to read the challenge and start deriving, so that the
        // cancellation meets running work and not a pending socket read.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancelled_at = std::chrono::steady_clock::now();
        sign_in.cancel.cancel();
        p.expect_eof();
    }));
    expect_error(result, SessionErrorKind::Cancelled, "session cancelled");
    // run returns after its teardown, so the three seconds cover stopping the derivation, joining
    // the host and closing the socket.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at.load(), std::chrono::seconds(3));
}

TEST(AppleSrpSignIn, RunsInlineWithoutARuntime) {
    SrpHost host({});
    SignIn sign_in;
    sign_in.use_pool = false;
    sign_in.configured(host.params().account, host.params().password);
    auto result = sign_in.run(after_hello([&](Peer& p) { host.serve(p); }));
    EXPECT_TRUE(result.is_ok());
}

// After the sign-in, the host hands out record keys wrapped under the SRP
// wrapping key, and both directions switch to records.
TEST(AppleSrpSignIn, RecordLayerAfterTheSignIn) {
    namespace rec = vnc_engine::apple_record;
    SrpHost host({});
    SignIn sign_in;
    sign_in.configured(host.params().account, host.params().password);
    const std::array<std::uint8_t, 16> k1{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                          0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
    const std::array<std::uint8_t, 16> k2{0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                                          0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
    // The host reads records until it has all the bytes, so the test does not depend on how many
    // records this large payload is split into.
    const Bytes big(40'000, 0x5c);
    sign_in.after = [&](Peer& client, const vnc_engine::auth::AppleInputCipher& wrapping) {
        // The two 16-byte record keys arrive as one wrapped block of 32 bytes with no length in
        // front, so the client has to know the size in advance.
        const Bytes info = client.read(32);
        ASSERT_EQ(info.size(), 32u);
        std::array<std::uint8_t, 32> material{};
        std::copy(info.begin(), info.end(), material.begin());
        auto layer = rec::install_record_layer(material, rec::unwrap_with(wrapping));
        // The switch message goes first and in the clear, with the sealed records appended behind
        // it in the same buffer. The host must therefore stop reading plain bytes exactly at the
        // end of the switch message.
        std::vector<std::uint8_t> out(rec::kSwitchMessage.begin(), rec::kSwitchMessage.end());
        ASSERT_TRUE(layer.writer.seal_all(view("FramebufferUpdateRequest"), out).is_ok());
        ASSERT_TRUE(layer.writer.seal_all(big, out).is_ok());
        client.send(out);
        rec::AppleRecordOpener opener(std::move(layer.reader));
        Bytes plain;
        while (plain.size() < 5) {
            const Bytes chunk = client.read(7);  // small reads split the records
            ASSERT_FALSE(chunk.empty());
            opener.push(chunk);
            // One chunk can finish a record and already hold the start of the next, so complete
            // records are taken out until the opener returns an empty value, meaning it needs more
            // bytes.
            for (;;) {
                auto next = opener.next(SIZE_MAX);
                ASSERT_TRUE(next.is_ok()) << next.error().message;
                if (!*next) break;
                plain.insert(plain.end(), (*next)->begin(), (*next)->end());
            }
        }
        EXPECT_EQ(plain, vnc_test::bytes("hello"));
    };
    auto result = sign_in.run(after_hello([&](Peer& p) {
        if (!host.serve(p)) return;
        const auto material = vnc_test::apple::wrap_material(host.wrapping_key(), k1, k2);
        p.send(Bytes(material.begin(), material.end()));
        if (!p.expect(Bytes(rec::kSwitchMessage.begin(), rec::kSwitchMessage.end()), "switch"))
            return;
        // Both objects start from the same two keys, but one opens the client's records and the
        // other seals the host's, so progress in one direction does not touch the other.
        vnc_test::apple::HostRecords from_client(k1, k2);
        vnc_test::apple::HostRecords to_client(k1, k2);
        Bytes all;
        // 24 is the length of "FramebufferUpdateRequest". The payloads are joined before they are
        // compared, so the check covers the byte stream and not where one record ends.
        while (all.size() < 24 + big.size()) {
            auto record = from_client.read(p);
            if (!record) return p.fail("record does not open");
            all.insert(all.end(), record->begin(), record->end());
        }
        EXPECT_EQ(Bytes(all.begin(), all.begin() + 24),
                  vnc_test::bytes("FramebufferUpdateRequest"));
        EXPECT_EQ(Bytes(all.begin() + 24, all.end()), big);
        // The word is split into records of three and two bytes and sent in one write, so the
        // client has to find the boundary between them itself and join the contents.
        const Bytes r1 = to_client.seal(vnc_test::bytes("hel"));
        const Bytes r2 = to_client.seal(vnc_test::bytes("lo"));
        p.send(vnc_test::concat({r1, r2}));
    }));
    ASSERT_TRUE(result.is_ok()) << result.error().message;
    EXPECT_TRUE(sign_in.host_failures.empty()) << sign_in.host_failures.front();
}

// ---- the computations against the reference ----

// Every group of RFC 5054 Appendix A of the supported sizes, as OpenSSL
// carries it, is one the client knows and signs in with.
TEST(AppleSrpExchange, AgreesWithTheReferenceInEveryKnownGroup) {
    // The group sizes are in bytes, so the rows run from 1024 to 4096 bits. They also vary the
    // salt, from empty to 255 bytes long, and the iteration count.
    struct Case {
        std::size_t group;
        Bytes salt;
        std::uint64_t iterations;
    };
    const std::vector<Case> cases = {{128, {1, 2, 3}, 1},
                                     {192, Bytes(255, 0xaa), 4},
                                     {256, {}, 3},
                                     {384, {7}, 1},
                                     {512, {9, 9}, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        SrpHostParams params;
        params.group = vnc_test::apple::known_group(c.group);
        ASSERT_EQ(params.group.modulus.size(), c.group);
        EXPECT_TRUE(srp::is_known_group(params.group.modulus, params.group.generator));
        params.salt = c.salt;
        params.iterations = c.iterations;
        SrpHost host(params);
        auto parsed = parse_exchange_message(host.exchange_message());
        auto ex = srp::build_apple_srp_exchange(parsed.exchange, view(params.password));
        ASSERT_TRUE(ex.is_ok()) << ex.error().message;
        EXPECT_EQ(ex->client_public_padded().size(), c.group);
        EXPECT_EQ(ex->evidence().size(), 64u);
        // The last two members of the proof stay empty, as this test has no wire message to fill
        // them from; accept is expected to succeed on the public value and the evidence alone.
        SrpHost::Proof proof{Bytes(ex->client_public().begin(), ex->client_public().end()),
                             Bytes(ex->evidence().begin(), ex->evidence().end()),
                             {},
                             {}};
        EXPECT_TRUE(host.accept(proof));
        EXPECT_TRUE(ex->verify_server(host.m2()).is_ok());
        // Meaningful after accept, because the host needs the client's public value to reach the
        // shared secret that this key comes from.
        EXPECT_EQ(ex->wrapping_key(), host.wrapping_key());
    }
}

TEST(AppleSrpExchange, ClientPublicValueWithLeadingZerosIsSentMinimal) {
    SrpHostParams params;
    params.group = vnc_test::apple::known_group(128);
    params.iterations = 1;
    SrpHost host(params);
    auto parsed = parse_exchange_message(host.exchange_message());
    // The private exponent is a 32-byte big-endian number whose last four bytes hold the loop
    // counter: i = 258 gives a[30] = 1 and a[31] = 2. Counting starts at 1 because a zero exponent
    // is refused.
    std::array<std::uint8_t, 32> a{};
    const std::array<std::uint8_t, 16> iv{};
    for (std::uint32_t i = 1; i < 20'000; ++i) {
        a[28] = static_cast<std::uint8_t>(i >> 24);
        a[29] = static_cast<std::uint8_t>(i >> 16);
        a[30] = static_cast<std::uint8_t>(i >> 8);
        a[31] = static_cast<std::uint8_t>(i);
        auto ex = srp::build_apple_srp_exchange_with(parsed.exchange, view(params.password), a, iv);
        ASSERT_TRUE(ex.is_ok());
        // Among evenly spread values roughly one in 256 begins with a zero byte, so 20,000 tries
        // are ample. The first hit is tested and ends the test; running out of tries is a failure.
        if (ex->client_public_padded()[0] != 0) continue;
        // The wire form drops the leading zeros while the padded form keeps the full 128 bytes.
        // Client and host must still hash the same padded value, or the two proofs below would not
        // match.
        EXPECT_LT(ex->client_public().size(), 128u);
        SrpHost::Proof proof{Bytes(ex->client_public().begin(), ex->client_public().end()),
                             Bytes(ex->evidence().begin(), ex->evidence().end()),
                             {},
                             {}};
        EXPECT_TRUE(host.accept(proof));
        EXPECT_TRUE(ex->verify_server(host.m2()).is_ok());
        return;
    }
    FAIL() << "no A with a leading zero byte found";
}

TEST(AppleSrpExchange, FreshSecretsEachRunSameDerivedSecret) {
    SrpHost host({});
    auto parsed = parse_exchange_message(host.exchange_message());
    // The password does not have to be the host's, because no proof is sent here. The two results
    // are just compared with each other.
    auto one = srp::build_apple_srp_exchange(parsed.exchange, view("pw"));
    auto two = srp::build_apple_srp_exchange(parsed.exchange, view("pw"));
    ASSERT_TRUE(one.is_ok() && two.is_ok());
    EXPECT_FALSE(std::ranges::equal(one->client_public(), two->client_public()));
    EXPECT_FALSE(std::ranges::equal(one->evidence(), two->evidence()));
    EXPECT_FALSE(std::ranges::equal(one->iv(), two->iv()));
    EXPECT_FALSE(std::ranges::equal(one->session_key(), two->session_key()));
    // The derived secret depends on password, salt and iteration count and on nothing random. The
    // differences above therefore come from the fresh private exponent and the fresh
    // initialization vector.
    auto x1 = srp::derive_secret(view("pw"), parsed.exchange.salt, parsed.exchange.iterations);
    auto x2 = srp::derive_secret(view("pw"), parsed.exchange.salt, parsed.exchange.iterations);
    EXPECT_TRUE(x1.is_ok() && x2.is_ok() && *x1 == *x2);
}

TEST(AppleSrpExchange, RefusesUnusableExchanges) {
    const Bytes n = vnc_test::apple::test_group(256, 11).modulus;
    Bytes n_minus_1 = n;
    // Clearing the lowest bit of an odd number subtracts one. As a generator, N - 1 is -1 and its
    // powers are just 1 and -1, hence the refusal as degenerate.
    n_minus_1.back() ^= 1;  // n is odd
    const Bytes salt = {1};
    Bytes even = n;
    even.back() &= 0xfe;
    // The 2048-bit group's safe prime is 3 mod 4, so -4 is no square: N - 4
    // generates the whole group (order N - 1), not its prime-order half.
    const Bytes known = vnc_test::apple::known_group(256).modulus;
    Bytes known_minus_4 = known;
    // 0x73 - 4 is 0x6f, so no borrow reaches the byte before and changing the last byte is the
    // whole subtraction.
    known_minus_4.back() -= 4;  // the modulus ends in 0x73
    Bytes leading_zero = n;
    // A zero goes in front, the last byte is dropped to keep the length at 256, and the low bit is
    // set to keep the number odd. What remains wrong is the leading zero alone.
    leading_zero.insert(leading_zero.begin(), 0);
    leading_zero.pop_back();
    leading_zero.back() |= 1;
    struct Case {
        Bytes n, g, b;
        std::uint64_t iterations;
        std::string reason;
    };
    // The number n is not a safe prime, yet the rows built on it fail with their own reasons. This
    // fixes the order: sizes, encodings, iteration count and ranges are checked before primality.
    // A public value equal to n, or made of zero bytes, is zero in the group and so counts as
    // outside it.
    const std::vector<Case> cases = {
        {vnc_test::apple::test_group(127, 1).modulus,
         {2},
         {5},
         1,
         "group size is outside the supported range"},
        {vnc_test::apple::test_group(513, 1).modulus,
         {2},
         {5},
         1,
         "group size is outside the supported range"},
        {even, {2}, {5}, 1, "modulus must be a minimally encoded odd integer"},
        {leading_zero, {2}, {5}, 1, "modulus must be a minimally encoded odd integer"},
        {n, {}, {5}, 1, "group generator or server public value is empty"},
        {n, {2}, {}, 1, "group generator or server public value is empty"},
        {n, {2}, {5}, 0, "password derivation iteration count is unusable"},
        {n, {2}, {5}, 10'000'001, "password derivation iteration count is unusable"},
        {n, {2}, n, 1, "server public value is outside the group"},
        {n, {2}, {0, 0, 0}, 1, "server public value is outside the group"},
        {n, Bytes(513, 1), {5}, 1, "value is wider than the supported group"},
        {n, {1}, {5}, 1, "group generator is degenerate"},
        {n, n_minus_1, {5}, 1, "group generator is degenerate"},
        {n, n, {5}, 1, "group generator is degenerate"},
        // Groups no host can be trusted with.
        {n, {2}, {5}, 1, "the server's group modulus is not a safe prime"},
        {known,
         known_minus_4,
         {5},
         1,
         "the server's group generator does not span its prime-order subgroup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // Each exchange goes through the wire reader, which has to accept it. The refusal must
        // then come from the code that builds the client's side.
        const Bytes message = SrpHost::step_message(
            SrpHost::exchange_payload(c.n, c.g, salt, c.b, c.iterations, "o"));
        auto parsed = wire::parse_server_message(message, {});
        ASSERT_TRUE(parsed.is_ok());
        auto ex = srp::build_apple_srp_exchange(std::get<wire::Exchange>(parsed->body), view("pw"));
        ASSERT_TRUE(ex.is_err());
        EXPECT_EQ(ex.error().kind, SessionErrorKind::Protocol);
        EXPECT_EQ(ex.error().message, "invalid Apple SRP exchange: " + c.reason);
        EXPECT_FALSE(ex.error().hint.has_value());
    }
    // The zero private exponent is refused after the checks.
    const Bytes message =
        SrpHost::step_message(SrpHost::exchange_payload(known, {2}, salt, {5}, 1, "o"));
    auto parsed = wire::parse_server_message(message, {});
    // An exponent of zero would give the public value g^0 = 1 whatever the generator is. The known
    // group and ordinary values around it let the exchange get past the checks, so that this is
    // what stops it.
    const std::array<std::uint8_t, 32> zero{};
    const std::array<std::uint8_t, 16> iv{};
    auto ex = srp::build_apple_srp_exchange_with(std::get<wire::Exchange>(parsed->body), view("pw"),
                                                 zero, iv);
    ASSERT_TRUE(ex.is_err());
    EXPECT_EQ(ex.error().message, "invalid Apple SRP exchange: client private exponent is zero");
}

// ---- the server's group ----

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The result is big-endian without leading zeros, and empty for the number zero. Wherever a fixed
// width matters, the value has to be padded afterwards.
Bytes bytes_of(const BIGNUM* v) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(v)));
    BN_bn2bin(v, out.data());
    return out;
}

// Hashes the parts joined end to end with nothing between them. Parts whose width can vary must
// therefore be padded by the caller, or the digest would not match the other side's.
Bytes sha512_of(std::initializer_list<Bytes> parts) {
    Bytes all = vnc_test::concat(parts);
    Bytes out(64);
    unsigned len = 0;
    EVP_Digest(all.data(), all.size(), out.data(), &len, EVP_sha512(), nullptr);
    return out;
}

// What a hostile host can do when the client takes any prime: a 2048-bit
// prime N = 1 (mod 3) with a generator g of order 3. Then g^x is one of
// three values whatever the password is; the host guesses it, sends
// B = k * guess + 1, and a right guess makes the client's base B - k * g^x
// equal to 1, so S = 1 and K = H(PAD(1)), which the host knows.
class SmallSubgroupHost {
  public:
    SmallSubgroupHost() : ctx_(BN_CTX_new()) {
        Bn n(BN_new()), three(BN_new()), one(BN_new()), e(BN_new()), g(BN_new()), h(BN_new());
        BN_set_word(three.get(), 3);
        BN_set_word(one.get(), 1);
        // The arguments three and one ask for a prime that leaves remainder 1 when divided by 3,
        // so that 3 divides N - 1. Without that, no element of order 3 would exist.
        EXPECT_EQ(BN_generate_prime_ex(n.get(), 2048, 0, three.get(), one.get(), nullptr), 1);
        BN_sub(e.get(), n.get(), one.get());
        BN_div_word(e.get(), 3);
        // With e = (N - 1) / 3, the cube of h^e is h^(N - 1) = 1, so h^e has order 3 unless it is
        // 1 itself, and then the next base is tried. A new BIGNUM is zero, which lets the loop
        // start. With N = 7, e is 2 and base 2 gives g = 4, whose cube 64 is 1 mod 7.
        for (BN_ULONG base = 2; BN_is_one(g.get()) || BN_is_zero(g.get()); ++base) {
            BN_set_word(h.get(), base);
            BN_mod_exp(g.get(), h.get(), e.get(), n.get(), ctx_);
        }
        n_ = bytes_of(n.get());
        g_ = bytes_of(g.get());
    }
    ~SmallSubgroupHost() { BN_CTX_free(ctx_); }

    const Bytes& modulus() const { return n_; }
    const Bytes& generator() const { return g_; }

    // B = k * g^guess + 1 (mod N).
    Bytes server_public(int guess) const {
        Bn n(BN_bin2bn(n_.data(), static_cast<int>(n_.size()), nullptr));
        Bn g(BN_bin2bn(g_.data(), static_cast<int>(g_.size()), nullptr));
        // This is the multiplier k as the client computes it, the hash of N followed by g padded
        // to the width of N. With another k, the term k * g^x would not cancel on the client's
        // side.
        const Bytes k_bytes = sha512_of({n_, padded(g_)});
        Bn k(BN_bin2bn(k_bytes.data(), 64, nullptr));
        Bn power(BN_new()), j(BN_new()), b(BN_new());
        // The guesses 0, 1 and 2 give 1, g and g squared, which are all the values g^x can take.
        BN_set_word(j.get(), static_cast<BN_ULONG>(guess));
        BN_mod_exp(power.get(), g.get(), j.get(), n.get(), ctx_);
        BN_mod_mul(b.get(), k.get(), power.get(), n.get(), ctx_);
        BN_add_word(b.get(), 1);
        // The product is at most N - 1, so adding 1 can reach N itself. The second reduction
        // brings that back into range.
        BN_nnmod(b.get(), b.get(), n.get(), ctx_);
        return bytes_of(b.get());
    }

    // M2 = H(PAD(A) | M1 | H(PAD(1))): right whenever the guess was.
    Bytes forged_evidence(const srp::AppleSrpExchange& client) const {
        const Bytes a(client.client_public_padded().begin(), client.client_public_padded().end());
        const Bytes m1(client.evidence().begin(), client.evidence().end());
        // The inner hash is the session key for S = 1. S is padded to the width of N first, here
        // 255 zero bytes and a 1. Nothing in it depends on the password; A and M1 are what the
        // client sends.
        return sha512_of({a, m1, sha512_of({padded({1})})});
    }

    Bytes exchange_message(int guess) const {
        return SrpHost::step_message(
            SrpHost::exchange_payload(n_, g_, {5, 6}, server_public(guess), 1, "mode=srp6a"));
    }

  private:
    Bytes padded(const Bytes& v) const {
        // The value must not be longer than N, as the difference of the two sizes is unsigned.
        Bytes out(n_.size() - v.size(), 0);
        out.insert(out.end(), v.begin(), v.end());
        return out;
    }

    // Scratch space for the BIGNUM calls, owned by this object and freed in the destructor. The
    // const methods can still use it, since they change what the pointer refers to and not the
    // pointer.
    BN_CTX* ctx_;
    Bytes n_, g_;
};

TEST(AppleSrpGroup, AHostThatPicksASmallSubgroupCannotForgeItsProof) {
    // Searching for a 2048-bit prime is slow, so one host serves all three guesses.
    const SmallSubgroupHost host;
    int forged = 0;
    // x mod 3 has to be 0, 1 or 2. If the client took this group, one of the three rounds would
    // therefore carry the right guess.
    for (int guess = 0; guess < 3; ++guess) {
        SCOPED_TRACE(guess);
        auto parsed = parse_exchange_message(host.exchange_message(guess));
        auto ex = srp::build_apple_srp_exchange(parsed.exchange, view("the user's password"));
        // The client is expected to refuse. Should it accept, the test also tries the forged
        // proof, so that the report tells a group that was merely taken from a sign-in that was
        // really passed.
        if (ex.is_ok()) {
            if (ex->verify_server(host.forged_evidence(*ex)).is_ok()) ++forged;
            ADD_FAILURE() << "the group was taken";
            continue;
        }
        EXPECT_EQ(ex.error().kind, SessionErrorKind::Protocol);
        EXPECT_EQ(ex.error().message,
                  "invalid Apple SRP exchange: the server's group modulus is not a safe prime");
    }
    EXPECT_EQ(forged, 0) << "the host passed the sign-in without the password";

    // Over the wire: the sign-in ends at the exchange and sends no proof.
    SrpHost keys({});
    SignIn sign_in;
    sign_in.configured(keys.params().account, keys.params().password);
    auto result = sign_in.run(after_hello([&](Peer& p) {
        p.send(keys.public_key_message());
        keys.read_identity(p);
        p.send(host.exchange_message(0));
        p.expect_eof();
    }));
    expect_error(result, SessionErrorKind::Protocol,
                 "invalid Apple SRP exchange: the server's group modulus is not a safe prime");
    EXPECT_TRUE(sign_in.host_failures.empty()) << sign_in.host_failures.front();
}

// A safe prime outside Appendix A (the 1536-bit group of RFC 3526, which is
// 7 mod 8, so 2 is a square and spans the prime-order subgroup) is taken
// with such a generator, and refused with one of the whole group.
TEST(AppleSrpGroup, AnotherSafePrimeIsTakenOnlyWithAGeneratorOfItsLargeSubgroup) {
    // Called with null, OpenSSL allocates the number and the caller owns it, so it goes straight
    // into the freeing pointer.
    Bn prime(BN_get_rfc3526_prime_1536(nullptr));
    const Bytes n = bytes_of(prime.get());
    ASSERT_EQ(n.size(), 192u);
    // The group must be missing from the client's list for this test to mean anything: it then has
    // to be accepted for its mathematical properties.
    EXPECT_FALSE(srp::is_known_group(n, Bytes{2}));

    SrpHostParams params;
    params.group = {n, {2}};
    params.iterations = 2;
    SrpHost host(params);
    auto parsed = parse_exchange_message(host.exchange_message());
    auto ex = srp::build_apple_srp_exchange(parsed.exchange, view(params.password));
    ASSERT_TRUE(ex.is_ok()) << ex.error().message;
    SrpHost::Proof proof{Bytes(ex->client_public().begin(), ex->client_public().end()),
                         Bytes(ex->evidence().begin(), ex->evidence().end()),
                         {},
                         {}};
    EXPECT_TRUE(host.accept(proof));
    EXPECT_TRUE(ex->verify_server(host.m2()).is_ok());

    // N - 2 = -2 is no square when N is 7 mod 8: its order is N - 1.
    Bytes minus_2 = n;
    // 0xFF - 2 is 0xFD, so there is no borrow and the other bytes stay the same.
    minus_2.back() -= 2;  // the prime ends in 0xFF
    auto whole = parse_exchange_message(
        SrpHost::step_message(SrpHost::exchange_payload(n, minus_2, {1}, {5}, 1, "o")));
    auto refused = srp::build_apple_srp_exchange(whole.exchange, view("pw"));
    ASSERT_TRUE(refused.is_err());
    EXPECT_EQ(refused.error().message,
              "invalid Apple SRP exchange: the server's group generator does not span its "
              "prime-order subgroup");
}

TEST(AppleSrpExchange, RandomSourceFailures) {
    SrpHost host({});
    auto parsed = parse_exchange_message(host.exchange_message());
    // The two sources fix the order of the draws: the private exponent comes first and the
    // initialization vector second, so failing on the second draw must name the vector. The
    // identity below works alike, with the nonce drawn before the padding.
    FailAfter none(0), one(1);
    auto a = srp::build_apple_srp_exchange(parsed.exchange, view("pw"), none);
    auto iv = srp::build_apple_srp_exchange(parsed.exchange, view("pw"), one);
    ASSERT_TRUE(a.is_err() && iv.is_err());
    EXPECT_EQ(a.error().kind, SessionErrorKind::AuthenticationRejected);
    EXPECT_EQ(a.error().message, "OS random source failed while creating the SRP private exponent");
    EXPECT_EQ(iv.error().message,
              "OS random source failed while creating the SRP initialization vector");

    auto key = srp::parse_rsa_public_key(vnc_test::apple::HostRsaKey::shared().public_der());
    ASSERT_TRUE(key.is_ok());
    FailAfter no_nonce(0), no_padding(1);
    auto r1 = srp::encrypt_identity(*key, view("alice"), no_nonce);
    auto r2 = srp::encrypt_identity(*key, view("alice"), no_padding);
    ASSERT_TRUE(r1.is_err() && r2.is_err());
    EXPECT_EQ(r1.error().message, "OS random source failed while creating the SRP client nonce");
    EXPECT_EQ(r2.error().message, "OS random source failed while creating the RSA padding");
}

TEST(AppleSrpDerivation, MatchesPbkdf2AndRefusesHugeCounts) {
    const std::string long_password(300, 'p');  // longer than an HMAC block
    // An HMAC key longer than SHA-512's 128-byte block is hashed before use, so 300 bytes take
    // another path than a short password. The empty password covers the other end.
    for (const std::string& password : {std::string("pw"), long_password, std::string()}) {
        for (const Bytes& salt : {Bytes{}, Bytes{1, 2, 3, 4}}) {
            Bytes dk(128);
            PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                              static_cast<int>(salt.size()), 7, EVP_sha512(), 128, dk.data());
            Bytes inner(64), x(64);
            unsigned len = 0;
            // The expected secret is H(salt | H(":" | DK)), with DK the 128 bytes from PBKDF2.
            // Nothing stands in front of the colon, so the account name does not enter the
            // derivation.
            Bytes colon_dk = vnc_test::concat({vnc_test::bytes(":"), dk});
            EVP_Digest(colon_dk.data(), colon_dk.size(), inner.data(), &len, EVP_sha512(), nullptr);
            Bytes salt_inner = vnc_test::concat({salt, inner});
            EVP_Digest(salt_inner.data(), salt_inner.size(), x.data(), &len, EVP_sha512(), nullptr);
            auto derived = srp::derive_secret(view(password), salt, 7);
            ASSERT_TRUE(derived.is_ok());
            EXPECT_TRUE(std::ranges::equal(derived->bytes(), x));
        }
    }
    // 2^32 is one more than a 32-bit counter can hold. The count has to be refused before any work
    // starts; cut down to 32 bits it would become 0.
    auto huge = srp::derive_secret(view("pw"), {}, std::uint64_t{1} << 32);
    ASSERT_TRUE(huge.is_err());
    EXPECT_EQ(huge.error().message,
              "invalid Apple SRP exchange: password derivation is too expensive");
}

TEST(AppleSrpPad, PadsAndTruncates) {
    EXPECT_TRUE(std::ranges::equal(srp::pad(Bytes{0, 0, 1, 2}, 4).bytes(), Bytes{0, 0, 1, 2}));
    EXPECT_TRUE(std::ranges::equal(srp::pad(Bytes{1, 2}, 3).bytes(), Bytes{0, 1, 2}));
    // Too long a value keeps its low-order end: 0x010203 in two bytes becomes 0x0203, the
    // remainder modulo 65,536. Padding in front, as in the line above, leaves the number
    // unchanged.
    EXPECT_TRUE(std::ranges::equal(srp::pad(Bytes{1, 2, 3}, 2).bytes(), Bytes{2, 3}));
    EXPECT_TRUE(std::ranges::equal(srp::pad(Bytes{}, 2).bytes(), Bytes{0, 0}));
}

// ---- DER and the RSA key ----

Bytes tlv(std::uint8_t tag, const Bytes& contents) {
    Bytes out{tag};
    const std::size_t n = contents.size();
    // DER lengths below 128 fit in one byte. Above that, the first byte says how many length bytes
    // follow: 200 becomes 81 c8 and 256 becomes 82 01 00. The two-byte form limits contents to
    // 65,535 bytes.
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(),
                   {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// Builds bytes of an exact size for the parser, not a usable RSA modulus. The first byte is 0xc5,
// so no leading zero blurs the size, and the last byte decides whether the number is odd.
Bytes modulus_of(std::size_t size, std::uint8_t last = 0x01) {
    Bytes m(size, 0xc5);
    m.back() = last;
    return m;
}

// SubjectPublicKeyInfo around an RSAPublicKey of the given integers.
Bytes spki(const Bytes& modulus, const Bytes& exponent, const Bytes& after_rsa = {},
           std::uint8_t unused_bits = 0) {
    // The extra bytes land inside the bit string but behind the key's own sequence, so the outer
    // lengths still agree and the parser has to notice the surplus itself.
    const Bytes rsa = vnc_test::concat(
        {tlv(0x30, vnc_test::concat({tlv(0x02, modulus), tlv(0x02, exponent)})), after_rsa});
    const Bytes algorithm = tlv(0x30, {0x06, 0x01, 0x2a, 0x05, 0x00});
    return tlv(0x30,
               vnc_test::concat({algorithm, tlv(0x03, vnc_test::concat({{unused_bits}, rsa}))}));
}

TEST(AppleSrpDer, ParserErrorTable) {
    const Bytes good = spki(modulus_of(256), {0x01, 0x00, 0x01});
    Bytes trailing = good;
    trailing.push_back(0);
    const Bytes algorithm = tlv(0x30, {0x06, 0x01, 0x2a});
    struct Case {
        const char* name;
        Bytes der;
        std::string reason;
    };
    // Up to four length bytes are understood, so 0x85 is refused as a form, while 0x84 with ff ff
    // ff ff is read and found to exceed the buffer. "modulus 127 after zero" has 128 encoded
    // bytes, but the leading zero does not count towards the size. "unaligned" sets the bit
    // string's first byte, the number of unused bits, to 1.
    const std::vector<Case> cases = {
        {"empty", {}, "truncated DER element"},
        {"wrong outer tag", {0x31, 0x00}, "unexpected DER tag"},
        {"tag only", {0x30}, "truncated DER length"},
        {"indefinite length", {0x30, 0x80, 0x00}, "unsupported DER length"},
        {"five length bytes", {0x30, 0x85, 0, 0, 0, 0, 1, 0}, "unsupported DER length"},
        {"length bytes missing", {0x30, 0x82, 0x01}, "unsupported DER length"},
        {"runs past the end", {0x30, 0x05, 0x00}, "DER element runs past the end of its buffer"},
        {"huge long length",
         {0x30, 0x84, 0xff, 0xff, 0xff, 0xff},
         "DER element runs past the end of its buffer"},
        {"trailing bytes", trailing, "trailing bytes after a DER element"},
        {"empty outer", {0x30, 0x00}, "truncated DER element"},
        {"no bit string", tlv(0x30, algorithm), "truncated DER element"},
        {"integer for algorithm", tlv(0x30, vnc_test::concat({tlv(0x02, {1}), tlv(0x03, {0})})),
         "unexpected DER tag"},
        {"empty bit string", tlv(0x30, vnc_test::concat({algorithm, tlv(0x03, {})})),
         "RSA public key bit string is empty"},
        {"unaligned", spki(modulus_of(256), {3}, {}, 1),
         "RSA public key bit string is not byte aligned"},
        {"trailing after key", spki(modulus_of(256), {3}, {0x00}),
         "trailing bytes after a DER element"},
        {"missing exponent",
         tlv(0x30, vnc_test::concat(
                       {algorithm, tlv(0x03, vnc_test::concat(
                                                 {{0}, tlv(0x30, tlv(0x02, modulus_of(256)))}))})),
         "truncated DER element"},
        {"modulus 127", spki(modulus_of(127), {3}),
         "RSA modulus size is outside the supported range"},
        {"modulus 513", spki(modulus_of(513), {3}),
         "RSA modulus size is outside the supported range"},
        {"modulus 127 after zero", spki(vnc_test::concat({{0}, modulus_of(127)}), {3}),
         "RSA modulus size is outside the supported range"},
        {"even modulus", spki(modulus_of(256, 0x02), {3}), "RSA modulus is even"},
        {"wide exponent", spki(modulus_of(256), Bytes(513, 1)),
         "value is wider than the supported group"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = srp::parse_rsa_public_key(c.der);
        ASSERT_TRUE(key.is_err());
        EXPECT_EQ(key.error().kind, SessionErrorKind::Protocol);
        EXPECT_EQ(key.error().message, "invalid Apple SRP exchange: " + c.reason);
        EXPECT_FALSE(key.error().hint.has_value());
    }
}

TEST(AppleSrpDer, AcceptsTolerantEncodings) {
    // OpenSSL's own key: the modulus carries a leading zero byte.
    auto openssl = srp::parse_rsa_public_key(vnc_test::apple::HostRsaKey::shared().public_der());
    ASSERT_TRUE(openssl.is_ok()) << openssl.error().message;
    // The key encodes 257 bytes for its modulus; the leading zero that keeps the integer positive
    // is not counted.
    EXPECT_EQ(openssl->modulus_length, 256u);
    EXPECT_EQ(openssl->exponent, (Bytes{0x01, 0x00, 0x01}));

    // Long-form lengths with 1 to 4 bytes, non-minimal ones included, and
    // ignored bytes after the bit string and after the exponent.
    const Bytes m = modulus_of(128);
    const Bytes rsa_inner =
        vnc_test::concat({tlv(0x02, m), {0x02, 0x81, 0x01, 0x03}, {0x05, 0x00}});
    // The inner part is 131 bytes of modulus, 4 of exponent and 2 ignored ones, 137 in all. It
    // fits in one byte, so the two length bytes before it can be zero. The bit string below counts
    // one more than its key, for the unused-bits byte.
    const Bytes rsa = vnc_test::concat(
        {{0x30, 0x83, 0x00, 0x00, static_cast<std::uint8_t>(rsa_inner.size())}, rsa_inner});
    const Bytes bits = vnc_test::concat(
        {{0x03, 0x84, 0, 0, 0, static_cast<std::uint8_t>(rsa.size() + 1), 0x00}, rsa});
    const Bytes contents = vnc_test::concat({{0x30, 0x81, 0x00}, bits, {0x04, 0x00}});
    const Bytes der = tlv(0x30, contents);
    auto key = srp::parse_rsa_public_key(der);
    ASSERT_TRUE(key.is_ok()) << key.error().message;
    EXPECT_EQ(key->modulus_length, 128u);
    EXPECT_EQ(key->exponent, (Bytes{0x03}));

    const Bytes two_integers{0x02, 0x01, 0x07, 0x02, 0x00};
    // Each call to element returns the contents of one element and moves past it. An element of
    // length zero is a valid result, distinct from running out of input, and afterwards nothing is
    // left over.
    srp::Der reader(two_integers);
    auto first = reader.element();
    auto second = reader.element();
    ASSERT_TRUE(first.is_ok() && second.is_ok());
    EXPECT_EQ(first->size(), 1u);
    EXPECT_TRUE(second->empty());
    EXPECT_TRUE(reader.rest().empty());
}

TEST(AppleSrpIdentity, EncryptsAHostReadableBlockAndChecksSizes) {
    const auto& host_key = vnc_test::apple::HostRsaKey::shared();
    auto key = srp::parse_rsa_public_key(host_key.public_der());
    ASSERT_TRUE(key.is_ok());

    // Every padding byte drawn as zero first: all must be drawn again.
    class ZeroPadding final : public runtime::RandomSource {
      public:
        runtime::Result<void, runtime::RandomError> fill(std::span<std::uint8_t> out) override {
            // For a 256-byte key and a 30-byte message the padding is 256 - 3 - 30 = 223 bytes, so
            // this branch zeroes that draw. Draws of 16 bytes or fewer, such as the nonce, get
            // seeded bytes, which also lets redraws of small size succeed. A zero may not remain
            // in the padding, because the first zero marks its end.
            if (out.size() > 16) {
                std::fill(out.begin(), out.end(), std::uint8_t{0});
                return {};
            }
            return seeded.fill(out);
        }
        runtime::SeededRandom seeded{5};
    } zero_padding;
    for (runtime::RandomSource* random :
         {static_cast<runtime::RandomSource*>(&zero_padding), &runtime::os_random()}) {
        auto cipher = srp::encrypt_identity(*key, view("bob"), *random);
        ASSERT_TRUE(cipher.is_ok());
        ASSERT_EQ(cipher->size(), 256u);
        auto plain = host_key.decrypt(*cipher);
        ASSERT_TRUE(plain.has_value());
        // The first four bytes hold the length 26, which covers 0, 0, 0, 3, the name, 0, 0, 0x10
        // and then 16 nonce bytes: 4 + 3 + 3 + 16. The nonce is random, so just the 14 bytes
        // before it are compared.
        ASSERT_EQ(plain->size(), 30u);
        EXPECT_EQ(Bytes(plain->begin(), plain->begin() + 14),
                  (Bytes{0, 0, 0, 26, 0, 0, 0, 3, 'b', 'o', 'b', 0, 0, 0x10}));
    }

    // 65,535 is the largest length that 16 bits can express. That name passes the length check and
    // fails on the size of the key, while one more character fails on the name itself, so the two
    // limits are seen apart.
    const std::string longest(65'535, 'n');
    auto too_big = srp::encrypt_identity(*key, view(longest), runtime::os_random());
    auto too_long = srp::encrypt_identity(*key, view(longest + "n"), runtime::os_random());
    ASSERT_TRUE(too_big.is_err() && too_long.is_err());
    EXPECT_EQ(too_big.error().message,
              "invalid Apple SRP exchange: identity does not fit the server's RSA key");
    EXPECT_EQ(too_long.error().message, "invalid Apple SRP exchange: account name is too long");

    // A parsed key always has a modulus above any 00 02 block; a key built
    // by hand with a length that counts a leading zero does not.
    srp::AppleRsaPublicKey small;
    // The modulus has 2 + 127 = 129 bytes and begins 00 01. A padded block of the same width
    // begins 00 02 and is therefore the larger number, but RSA needs a block below the modulus.
    small.modulus = vnc_test::concat({{0x00, 0x01}, modulus_of(127)});
    small.exponent = {3};
    small.modulus_length = 129;
    auto not_smaller = srp::encrypt_identity(small, view("bob"), runtime::os_random());
    ASSERT_TRUE(not_smaller.is_err());
    EXPECT_EQ(not_smaller.error().message,
              "invalid Apple SRP exchange: RSA block is not smaller than the modulus");
}

}  // namespace
