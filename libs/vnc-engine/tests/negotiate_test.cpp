// The handshake steps against a scripted server on loopback: banners,
// security lists, sign-in exchanges, results and reasons.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "logging/capture.hpp"
#include "session/negotiate.hpp"
#include "vnc_engine_testing/apple_host.hpp"
#include "vnc_engine_testing/script_server.hpp"
#include "vnc_engine_testing/stage_harness.hpp"

namespace {

namespace asio = boost::asio;
using namespace vnc_engine;
using namespace vnc_engine::session;
using namespace vnc_engine::session::negotiate;
using session_core::error::FailureHint;
using session_core::error::SessionErrorKind;
using session_core::session::ConnectionSecurity;
using session_core::session::CredentialKind;
using session_core::session::Credentials;
using session_core::session::SessionState;
using Tag = FailureHint::Tag;
using vnc_test::Bytes;
using vnc_test::bytes;
using vnc_test::concat;
using vnc_test::Peer;
using vnc_test::ScriptServer;
using vnc_test::u32;

// ---------------------------------------------------------------- pure rules

TEST(VersionRules, ServerBannersMapToTheNegotiatedVersion) {
    struct Case {
        std::uint16_t major, minor;
        std::optional<RfbVersion> negotiated;
        const char* answered;
    };
    // A minor number between two known versions rounds down: 3.4 to 3.6 would speak 3.3, 3.14
    // speaks 3.8. Anything below 3.3 or with another major number is refused. The 3.889 row is the
    // special one, since it negotiates 3.8 but gets its own number back in the answering banner.
    const Case cases[] = {
        {3, 3, RfbVersion{3, 3}, "RFB 003.003\n"},
        {3, 5, RfbVersion{3, 3}, "RFB 003.003\n"},
        {3, 6, RfbVersion{3, 3}, "RFB 003.003\n"},
        {3, 7, RfbVersion{3, 7}, "RFB 003.007\n"},
        {3, 8, RfbVersion{3, 8}, "RFB 003.008\n"},
        {3, 14, RfbVersion{3, 8}, "RFB 003.008\n"},
        {3, 889, RfbVersion{3, 8}, "RFB 003.889\n"},
        {4, 0, std::nullopt, nullptr},
        {3, 2, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        auto v = negotiated_version({c.major, c.minor});
        // Rows without a negotiated version end here, because there is no version to build a
        // banner from.
        if (!c.negotiated) {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().kind, SessionErrorKind::Decode);
            EXPECT_FALSE(v.error().hint);
            // rfind with position 0 can only match at the start, so this is a prefix test; the
            // version number that follows in the message is left open.
            EXPECT_EQ(v.error().message.rfind("unsupported RFB version", 0), 0u)
                << v.error().message;
            continue;
        }
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, *c.negotiated);
        // The banner depends on the server's version as well as the negotiated one: 3.14 and 3.889
        // both negotiate 3.8, yet the first is answered with 003.008 and the second with 003.889.
        const auto banner = client_banner({c.major, c.minor}, *v);
        EXPECT_EQ(std::string(banner.begin(), banner.end()), c.answered);
    }
}

// Builds a profile from switches, in the order password, Apple account, prompting, view-only, no
// security allowed, DH preferred. The secrets are fixed ("pw", "user" and "pass"), and tests that
// need another password set it themselves. The address is what a sign-in prompt later shows as its
// text.
SessionConfig config_with(bool vnc, bool apple, bool prompting, bool view_only = false,
                          bool none = false, bool prefer_dh = false) {
    auto c = SessionConfig::new_for("127.0.0.1:5900");
    if (vnc) c = std::move(c).with_password("pw");
    if (apple) c = std::move(c).with_apple_credentials("user", "pass");
    c.prompt_for_credentials = prompting;
    c.view_only = view_only;
    c.allow_no_security = none;
    c.prefer_apple_dh = prefer_dh;
    return c;
}

// Checks how the server's type bytes and the profile combine into the list of methods that may be
// used. Each kind appears at most once, so where the server offers two types of one kind the
// profile decides between them.
TEST(SecurityRules, OfferedMethodsKeepOneEntryPerKindInOrder) {
    using K = CredentialKind;
    using S = ConnectionSecurity;
    struct Case {
        const char* name;
        Bytes types;
        SessionConfig config;
        std::vector<OfferedMethod> expected;
    };
    // The type bytes are given as the server would list them, and their order does not matter:
    // {30, 33} yields SRP and {33, 30} yields DH once DH is preferred. Likewise {1, 32, 2, 30}
    // comes out as Apple account, password, permission, no security. A type is left out when the
    // profile has neither the credentials for it nor prompting, or when it conflicts with the
    // access mode.
    Case cases[] = {
        {"srp preferred over dh",
         {30, 33},
         config_with(false, true, false),
         {{K::AppleAccount, S::AppleSrp}}},
        {"dh when preferred",
         {33, 30},
         config_with(false, true, false, false, false, true),
         {{K::AppleAccount, S::AppleDiffieHellman}}},
        {"dh alone",
         {30},
         config_with(false, false, true),
         {{K::AppleAccount, S::AppleDiffieHellman}}},
        {"no apple without credentials or prompting",
         {30, 33, 2},
         config_with(true, false, false),
         {{K::VncPassword, S::ClassicVncAuthentication}}},
        {"view-only takes the observe type",
         {31, 32},
         config_with(false, false, false, true),
         {{K::AskPermission, S::AppleAskObserve}}},
        {"view-only ignores control", {32}, config_with(false, false, false, true), {}},
        {"control when not view-only",
         {31, 32},
         config_with(false, false, false),
         {{K::AskPermission, S::AppleAskControl}}},
        {"none only when allowed",
         {1, 2},
         config_with(false, false, false, false, true),
         {{K::NoSecurity, S::None}}},
        {"order is fixed",
         {1, 32, 2, 30},
         config_with(true, true, false, false, true),
         {{K::AppleAccount, S::AppleDiffieHellman},
          {K::VncPassword, S::ClassicVncAuthentication},
          {K::AskPermission, S::AppleAskControl},
          {K::NoSecurity, S::None}}},
        {"unknown types add nothing", {5, 16, 19}, config_with(true, true, true), {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(offered_methods(c.types, c.config), c.expected);
    }
}

TEST(SecurityRules, ChoiceRulesApplyInOrder) {
    using K = CredentialKind;
    using S = ConnectionSecurity;
    // One entry of each kind, in the order offered_methods produces, so the indexes expected below
    // are 0 for the account, 1 for the password, 2 for permission and 3 for no security.
    const std::vector<OfferedMethod> all = {{K::AppleAccount, S::AppleSrp},
                                            {K::VncPassword, S::ClassicVncAuthentication},
                                            {K::AskPermission, S::AppleAskControl},
                                            {K::NoSecurity, S::None}};
    using Pick = std::variant<std::monostate, std::size_t>;
    // The call may change this variable, so the order of the checks below matters. Configured
    // credentials leave it untouched; a choice that gets as far as consulting it empties it,
    // whether or not it led to a pick.
    std::optional<K> remembered = K::NoSecurity;

    // Configured Apple credentials win; the remembered kind is not consulted.
    EXPECT_EQ(choose_without_prompt(all, config_with(true, true, true), remembered), Pick{0u});
    EXPECT_EQ(remembered, K::NoSecurity);
    // Only the password is configured here, so the choice skips the Apple entry at 0 and takes
    // index 1.
    EXPECT_EQ(choose_without_prompt(all, config_with(true, false, true), remembered), Pick{1u});
    EXPECT_EQ(remembered, K::NoSecurity);
    // The remembered kind is taken, whatever it was.
    EXPECT_EQ(choose_without_prompt(all, config_with(false, false, true), remembered), Pick{3u});
    EXPECT_FALSE(remembered);
    remembered = K::VncPassword;
    // An empty Pick means the user has to be asked. A remembered password kind carries no password
    // with it, so unlike no security above it cannot be taken directly, but it is still used up.
    EXPECT_EQ(choose_without_prompt(all, config_with(false, false, true), remembered), Pick{});
    EXPECT_FALSE(remembered);
    // A single entry is taken without asking, unless it asks permission.
    const std::vector<OfferedMethod> vnc_only = {{K::VncPassword, S::ClassicVncAuthentication}};
    EXPECT_EQ(choose_without_prompt(vnc_only, config_with(false, false, true), remembered),
              Pick{0u});
    const std::vector<OfferedMethod> ask_only = {{K::AskPermission, S::AppleAskControl}};
    // Asking for permission involves somebody at the other end, so a lone entry of this kind still
    // goes through the prompt.
    EXPECT_EQ(choose_without_prompt(ask_only, config_with(false, false, true), remembered), Pick{});
    // Without prompting: the first ask or none entry, else the first.
    EXPECT_EQ(choose_without_prompt(all, config_with(false, false, false), remembered), Pick{2u});
    EXPECT_EQ(choose_without_prompt(vnc_only, config_with(false, false, false), remembered),
              Pick{0u});
}

// Covers the mapping from a failed result to message, hint and detail flag, then the two rules on
// which versions send a result and a reason at all.
TEST(SecurityRules, FailedResultsNameTheirCause) {
    using S = ConnectionSecurity;
    struct Case {
        std::uint32_t result;
        std::optional<std::string> reason;
        S security;
        std::string message;
        std::optional<FailureHint> hint;
        bool detail;
    };
    // The server's text replaces the default message when there is one, and the detail flag is set
    // exactly in those rows. Result 2 gives the too-many-attempts hint whatever the method, as the
    // row with no security shows. For result 1 the method decides: password, account, or for the
    // ask modes no hint unless the server gave a reason.
    const Case cases[] = {
        {1, "bad password", S::ClassicVncAuthentication, "bad password", Tag::BadPassword, true},
        {1, std::nullopt, S::ClassicVncAuthentication, "authentication rejected", Tag::BadPassword,
         false},
        {2, std::nullopt, S::ClassicVncAuthentication, "too many authentication attempts",
         Tag::TooManyAttempts, false},
        {2, "slow down", S::None, "slow down", Tag::TooManyAttempts, true},
        {1, std::nullopt, S::AppleDiffieHellman, "authentication rejected", Tag::BadCredentials,
         false},
        {1, std::nullopt, S::AppleAskControl, "authentication rejected", std::nullopt, false},
        {1, "declined", S::AppleAskObserve, "declined", Tag::ServerReason, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto e = security_result_error(c.result, c.reason, c.security);
        EXPECT_EQ(e.kind, SessionErrorKind::AuthenticationRejected);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.hint, c.hint);
        EXPECT_EQ(e.show_detail, c.detail);
    }
    // Without authentication a result follows only from 3.8 on, while a password exchange is
    // followed by one even in 3.3. Reading a result that is never sent would leave the client
    // waiting.
    EXPECT_TRUE(reads_security_result(S::None, {3, 8}));
    EXPECT_FALSE(reads_security_result(S::None, {3, 7}));
    EXPECT_FALSE(reads_security_result(S::None, {3, 3}));
    EXPECT_TRUE(reads_security_result(S::ClassicVncAuthentication, {3, 3}));
    EXPECT_TRUE(result_has_reason({3, 8}, {3, 8}));
    // The second argument is the server's own version. A 3.889 server negotiates 3.8 but sends no
    // reason, so the negotiated version alone cannot settle this.
    EXPECT_FALSE(result_has_reason({3, 8}, {3, 889}));
    EXPECT_FALSE(result_has_reason({3, 7}, {3, 7}));
}

TEST(SecurityRules, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8(bytes("plain")));
    // Covers valid sequences of two, three and four bytes mixed with plain ASCII.
    EXPECT_TRUE(is_valid_utf8(bytes("\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")));
    // A lead byte that announces one more byte, with the input ending before it.
    EXPECT_FALSE(is_valid_utf8(Bytes{0xc3}));
    EXPECT_FALSE(is_valid_utf8(Bytes{0xc0, 0x80}));        // overlong
    EXPECT_FALSE(is_valid_utf8(Bytes{0xed, 0xa0, 0x80}));  // surrogate
    // The byte 0xff cannot occur anywhere in UTF-8.
    EXPECT_FALSE(is_valid_utf8(Bytes{0xff}));
}

// ---------------------------------------------------------------- on the wire

// The security stage against a server; the test thread watches the
// snapshot and answers prompts.
class Negotiation : public vnc_test::StageHarness<SecuredConnection> {
  public:
    explicit Negotiation(SessionConfig config) : StageHarness(std::move(config), "negotiation") {}

    // The stage uses this object's config, cancel token and prompt and writes through the pointer
    // to `attempted`, so the object has to live until finish() has returned. A null `random` is
    // the default for tests that do not need fixed random values.
    void start(std::uint16_t port, runtime::RandomSource* random = nullptr) {
        run_stage(port, [this, random](Socket& socket) {
            const NegotiateOptions options{random, &attempted, nullptr};
            return negotiate_security(socket, config(), cancel, prompt(), options);
        });
    }
    // Waits for the snapshot to show a state.
    std::shared_ptr<const VncSnapshot> wait_for(SessionState state) {
        return wait_until([state](const VncSnapshot& s) { return s.state == state; });
    }

    // Filled in by the stage through NegotiateOptions. It tells which method was tried even when
    // the sign-in fails and there is no SecuredConnection to ask.
    std::optional<ConnectionSecurity> attempted;
};

// What a case expects. When `security` is set the case is a success and check() ignores the other
// fields; when it is empty, all four error fields are compared.
struct Outcome {
    std::optional<ConnectionSecurity> security;  // success
    SessionErrorKind kind = SessionErrorKind::Protocol;
    std::string message;
    std::optional<FailureHint> hint;
    bool detail = false;
};

Outcome ok(ConnectionSecurity s) {
    Outcome o;
    o.security = s;
    return o;
}
Outcome fails(SessionErrorKind kind, std::string message, std::optional<FailureHint> hint = {},
              bool detail = false) {
    return Outcome{std::nullopt, kind, std::move(message), hint, detail};
}

// Compares a finished stage with the expectation. The ASSERT macros return from this function
// only, so a caller carries on after a mismatch, and the early return keeps a success from being
// read as an error.
void check(const runtime::Result<SecuredConnection, SessionError>& r, const Outcome& want) {
    if (want.security) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->security, *want.security);
        return;
    }
    ASSERT_FALSE(r) << "negotiation succeeded";
    EXPECT_EQ(r.error().kind, want.kind);
    EXPECT_EQ(r.error().message, want.message);
    EXPECT_EQ(r.error().hint, want.hint);
    EXPECT_EQ(r.error().show_detail, want.detail);
}

// A script of plain steps: what the server sends and what it expects back.
struct Step {
    // Send writes the data, Expect compares what the client sends with it, and Eof waits for the
    // client to close and has no data of its own.
    enum Kind { Send, Expect, Eof } kind;
    Bytes data;
};
Step send(Bytes b) {
    return {Step::Send, std::move(b)};
}
Step expect(Bytes b) {
    return {Step::Expect, std::move(b)};
}
Step eof() {
    return {Step::Eof, {}};
}

// Turns the steps into a script the server can run later. The lambda keeps its own copy of the
// steps, so it does not depend on the caller's vector.
ScriptServer::Script script(std::vector<Step> steps) {
    return [steps](Peer& peer) {
        for (const auto& s : steps) {
            switch (s.kind) {
                case Step::Send:
                    peer.send(s.data);
                    break;
                case Step::Expect:
                    // The first mismatch ends the script. Going on would only send data to a
                    // client that has already left the expected path and bury the first failure
                    // under later ones.
                    if (!peer.expect(s.data)) return;
                    break;
                case Step::Eof:
                    if (!peer.expect_eof()) return;
                    break;
            }
        }
    };
}

const Bytes k38 = bytes("RFB 003.008\n");
const Bytes k37 = bytes("RFB 003.007\n");
const Bytes k33 = bytes("RFB 003.003\n");
const Bytes k3889 = bytes("RFB 003.889\n");

// Computes the answer a client with this password should give. It reads exactly 16 bytes, so the
// challenge must not be shorter. The engine's own encryption is used, so these tests cover the
// exchange around it and not the cipher itself.
std::array<std::uint8_t, 16> vnc_answer(const Bytes& challenge, std::string_view password) {
    std::array<std::uint8_t, 16> c{};
    std::memcpy(c.data(), challenge.data(), 16);
    auto r = auth::encrypt_vnc_challenge(
        c, {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()});
    return *r;
}

// Runs whole handshakes, one connection per row, over versions, security types and ways to fail.
// The steps pin down the bytes on the wire; the outcome pins down what the caller gets.
TEST(Negotiation, ScriptedServersTable) {
    using S = ConnectionSecurity;
    using K = SessionErrorKind;
    const Bytes challenge = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const auto answer = vnc_answer(challenge, "secret");
    const Bytes answer_bytes(answer.begin(), answer.end());
    const Bytes bad_utf8 = {0xff, 0xfe};
    struct Case {
        const char* name;
        std::vector<Step> steps;
        SessionConfig config;
        Outcome outcome;
    };
    // The profiles are made by functions because each row needs a config of its own, which the
    // loop below moves into the stage.
    auto none = [] { return config_with(false, false, false, false, true); };
    auto vnc = [] {
        auto c = config_with(false, false, false);
        return std::move(c).with_password("secret");
    };
    // From 3.7 on the server sends a count byte and that many types, and the client answers with
    // one: {2, 1, 2} offers types 1 and 2. In 3.3 the server sends a single four-byte type and no
    // choice goes back. A closing eof step shows that the client neither sends more nor waits for
    // more. In the two rows on the DH key length, the bytes 0x02 0x01 make 513, refused before any
    // parameters arrive, while 0x02 0x00 makes 512, so 1024 bytes of modulus and public value are
    // read before the zero modulus is refused.
    Case cases[] = {
        {"3.8 none reads a result",
         {send(k38), expect(k38), send({1, 1}), expect({1}), send(u32(0)), eof()},
         none(),
         ok(S::None)},
        {"3.7 none reads no result",
         {send(k37), expect(k37), send({1, 1}), expect({1}), eof()},
         none(),
         ok(S::None)},
        {"3.3 none: no choice byte, no result",
         {send(k33), expect(k33), send(u32(1)), eof()},
         none(),
         ok(S::None)},
        {"3.5 negotiates 3.3",
         {send(bytes("RFB 003.005\n")), expect(k33), send(u32(1)), eof()},
         none(),
         ok(S::None)},
        {"3.889 is echoed and sends no reason",
         {send(k3889), expect(k3889), send({1, 2}), expect({2}), send(challenge),
          expect(answer_bytes), send(u32(1)), eof()},
         vnc(),
         fails(K::AuthenticationRejected, "authentication rejected", Tag::BadPassword)},
        {"3.8 vnc password accepted",
         {send(k38), expect(k38), send({2, 1, 2}), expect({2}), send(challenge),
          expect(answer_bytes), send(u32(0)), eof()},
         vnc(),
         ok(S::ClassicVncAuthentication)},
        {"3.8 vnc password refused with a reason",
         {send(k38), expect(k38), send({1, 2}), expect({2}), send(challenge), expect(answer_bytes),
          send(concat({u32(1), u32(5), bytes("nope!")}))},
         vnc(),
         fails(K::AuthenticationRejected, "nope!", Tag::BadPassword, true)},
        {"3.7 refused: no reason is read",
         {send(k37), expect(k37), send({1, 2}), expect({2}), send(challenge), expect(answer_bytes),
          send(u32(1)), eof()},
         vnc(),
         fails(K::AuthenticationRejected, "authentication rejected", Tag::BadPassword)},
        {"3.3 vnc password",
         {send(k33), expect(k33), send(u32(2)), send(challenge), expect(answer_bytes), send(u32(2)),
          eof()},
         vnc(),
         fails(K::AuthenticationRejected, "too many authentication attempts",
               Tag::TooManyAttempts)},
        {"3.3 refusal with a reason",
         {send(k33), expect(k33), send(u32(0)), send(u32(7)), send(bytes("go away"))},
         none(),
         fails(K::UnsupportedSecurity, "go away", Tag::ServerReason, true)},
        {"3.8 empty list with a reason",
         {send(k38), expect(k38), send({0}), send(u32(4)), send(bytes("busy"))},
         none(),
         fails(K::UnsupportedSecurity, "busy", Tag::ServerReason, true)},
        {"3.3 srp is not a 3.3 type",
         {send(k33), expect(k33), send(u32(33)), eof()},
         none(),
         fails(K::UnsupportedSecurity, "server selected an unsupported RFB 3.3 security type",
               Tag::UnsupportedSecurityType)},
        {"3.3 none not allowed",
         {send(k33), expect(k33), send(u32(1)), eof()},
         config_with(false, false, false),
         fails(K::UnsupportedSecurity,
               "server offered unauthenticated access but this profile does not permit it",
               Tag::NoSignInForbidden)},
        {"3.3 password missing",
         {send(k33), expect(k33), send(u32(2)), eof()},
         config_with(false, false, false),
         fails(K::AuthenticationRejected, "server requires a classic VNC password",
               Tag::PasswordRequired)},
        {"3.3 dh credentials missing",
         {send(k33), expect(k33), send(u32(30)), eof()},
         config_with(false, false, false),
         fails(K::AuthenticationRejected, "server requires Apple DH credentials",
               Tag::NameAndPasswordRequired)},
        {"3.3 ask mode against view-only",
         {send(k33), expect(k33), send(u32(32)), eof()},
         config_with(false, false, false, true),
         fails(K::UnsupportedSecurity,
               "server selected an Apple ask mode that conflicts with the requested access mode",
               Tag::JoinModeMismatch)},
        {"nothing in common",
         {send(k38), expect(k38), send({2, 2, 32}), eof()},
         config_with(false, false, false, true),
         fails(K::UnsupportedSecurity,
               "server and connection profile have no mutually permitted security type",
               Tag::NoAllowedSecurityType)},
        {"unsupported version",
         {send(bytes("RFB 004.000\n")), eof()},
         none(),
         fails(K::Decode, "unsupported RFB version 4.000")},
        {"invalid banner",
         {send(bytes("HTTP/1.1 200")), eof()},
         none(),
         fails(K::Decode, "invalid RFB version banner")},
        {"reason not utf-8",
         {send(k38), expect(k38), send({0}), send(concat({u32(2), bad_utf8}))},
         none(),
         fails(K::Protocol, "server reason is not valid UTF-8")},
        {"dh key length over 512 fails before the parameters",
         {send(k38), expect(k38), send({1, 30}), expect({30}), send({0, 2, 0x02, 0x01}), eof()},
         config_with(false, true, false),
         fails(K::Protocol, "Apple DH key length exceeds the configured protocol limit")},
        {"dh key length 512 is read whole",
         {send(k38), expect(k38), send({1, 30}), expect({30}), send({0, 2, 0x02, 0x00}),
          send(Bytes(1024, 0)), eof()},
         config_with(false, true, false),
         fails(K::Protocol,
               "invalid Apple DH challenge: modulus must be a minimally encoded odd integer")},
        {"server closes mid-handshake", {send(k38), expect(k38)}, none(), fails(K::Connect, "")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server({script(c.steps)});
        // The config is moved out of the table, so a row can be run only once.
        Negotiation n(std::move(c.config));
        n.start(server.port());
        auto r = n.finish();
        // When the server just closes, only the kind of the error is compared; the message of the
        // failed read is not part of the expectation.
        if (c.outcome.kind == K::Connect && !c.outcome.security) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, K::Connect);
        } else {
            check(r, c.outcome);
        }
        server.stop();
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(server.failures().empty()) << server.failures().front();
    }
}

TEST(Negotiation, ReasonLengthLimitIsCheckedBeforeReading) {
    // The limit is inclusive: with a maximum of 5, a reason of 5 bytes is read and reported, and
    // an announced length of 6 is an error in itself.
    for (std::uint32_t length : {5u, 6u}) {
        auto config = config_with(false, false, false, false, true);
        config.protocol_limits.max_reason_length = 5;
        // The server announces the length and sends the text only if asked to.
        ScriptServer server({script(
            {send(k33), expect(k33), send(u32(0)), send(u32(length)), send(Bytes(length, 'a'))})});
        Negotiation n(std::move(config));
        n.start(server.port());
        auto r = n.finish();
        ASSERT_FALSE(r);
        if (length == 5) {
            EXPECT_EQ(r.error().message, "aaaaa");
        } else {
            EXPECT_EQ(r.error().message, "server reason exceeds configured limit");
            EXPECT_EQ(r.error().kind, SessionErrorKind::Protocol);
        }
    }
}

// The server accepts and reads but never sends its banner, so the stage can end only through the
// cancel token.
TEST(Negotiation, SilentServerWaitsUntilCancelled) {
    ScriptServer server({[](Peer& peer) { peer.drain(); }});
    Negotiation n(config_with(false, false, false, false, true));
    n.start(server.port());
    // Gives the stage time to connect and start waiting for the banner, so that the cancel has to
    // interrupt a pending read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n.cancel.cancel();
    auto r = n.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SessionError::cancelled());
}

// Follows a prompt from the snapshot to the wire. The answer expected by the server is computed
// from "typed", which is in no config, so the script passes only if the typed password was the one
// used.
TEST(Negotiation, PromptAnswerIsUsedAndKept) {
    const Bytes challenge(16, 0x5a);
    const auto answer = vnc_answer(challenge, "typed");
    ScriptServer server(
        {script({send(k38), expect(k38), send({2, 30, 2}), expect({2}), send(challenge),
                 expect(Bytes(answer.begin(), answer.end())), send(u32(0)), eof()})});
    Negotiation n(config_with(false, false, true));
    // This kind is not among the offered ones, so it cannot be preselected and the prompt falls
    // back to the first offered kind, the Apple account.
    n.memory.last_kind = CredentialKind::WindowsAccount;
    n.start(server.port());

    auto asking = n.wait_for(SessionState::AwaitingCredentials);
    ASSERT_TRUE(asking);
    ASSERT_TRUE(asking->credential_request);
    const std::vector<CredentialKind> offered = {CredentialKind::AppleAccount,
                                                 CredentialKind::VncPassword};
    EXPECT_EQ(asking->credential_request->offered, offered);
    EXPECT_EQ(asking->credential_request->kind, CredentialKind::AppleAccount);
    EXPECT_EQ(asking->credential_request->text, "127.0.0.1:5900");

    // Answers of a kind not offered and other commands are dropped.
    n.send(session_core::session::command::Credentials{
        Credentials::windows_account("x", runtime::SecretBuffer::from_text("y"))});
    n.send(session_core::session::command::Refresh{});
    n.send(session_core::session::command::Credentials{
        Credentials::vnc_password(runtime::SecretBuffer::from_text("typed"))});
    auto r = n.finish();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->security, ConnectionSecurity::ClassicVncAuthentication);
    // The typed password is written into the stage's config, where later steps find it without
    // asking again.
    ASSERT_TRUE(n.config().password);
    EXPECT_EQ(n.config().password->view(), "typed");
    EXPECT_EQ(n.memory.last_kind, CredentialKind::VncPassword);
    EXPECT_TRUE(server.failures().empty()) << server.failures().front();
}

TEST(Negotiation, DisconnectEndsThePrompt) {
    // The script expects the end of the connection right after the type list: no choice byte may
    // be sent while the prompt is still open.
    ScriptServer server({script({send(k38), expect(k38), send({2, 30, 2}), eof()})});
    Negotiation n(config_with(false, false, true));
    n.start(server.port());
    ASSERT_TRUE(n.wait_for(SessionState::AwaitingCredentials));
    n.send(session_core::session::command::Disconnect{});
    auto r = n.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SessionError::cancelled());
    // The snapshot stays readable after the stage has ended. Leaving the prompt must put the state
    // back and remove the request, or the user would still see a question that nobody is waiting
    // on.
    auto after = n.wait_for(SessionState::Authenticating);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->credential_request);
}

// ---------------------------------------------------------------- Apple DH

struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Writes the number big-endian and padded on the left with zeros to exactly `len` bytes; it has to
// fit. The fields of the exchange have fixed widths, so a value with a zero top byte must not come
// out shorter and shift what follows.
Bytes to_bytes(const BIGNUM* v, std::size_t len) {
    Bytes out(len);
    BN_bn2binpad(v, out.data(), static_cast<int>(len));
    return out;
}

// The server side of the exchange, computed with OpenSSL's plain arithmetic:
// it checks the client's public value and decrypts the credentials block.
struct DhServer {
    // The key length in bytes. It has to agree with the 512 bits of the prime generated in the
    // constructor, since 64 * 8 = 512.
    static constexpr std::size_t L = 64;
    Bn p{BN_new()}, b{BN_new()}, B{BN_new()};
    // Freed in the destructor. The Bn members keep the struct from being copied, so the context
    // has one owner.
    BN_CTX* ctx = BN_CTX_new();
    // Makes a fresh prime and a private exponent b for each server, and publishes B = 2^b mod p.
    DhServer() {
        BN_generate_prime_ex(p.get(), 512, 0, nullptr, nullptr, nullptr);
        BN_rand_range(b.get(), p.get());
        Bn g(BN_new());
        // The generator must be the same number that message() announces in its first two bytes,
        // or the two sides arrive at different keys.
        BN_set_word(g.get(), 2);
        BN_mod_exp(B.get(), g.get(), b.get(), p.get(), ctx);
    }
    ~DhServer() { BN_CTX_free(ctx); }
    // Lays out two bytes of generator, two bytes of key length, then p and B at L bytes each: 2 +
    // 2 + 64 + 64 = 132 bytes.
    Bytes message() const {
        return concat(
            {{0, 2, 0, static_cast<std::uint8_t>(L)}, to_bytes(p.get(), L), to_bytes(B.get(), L)});
    }
    // The credentials block from the client's 128 + L bytes.
    Bytes open(const Bytes& response) const {
        // The client's public value comes after the 128 encrypted bytes, so the response must hold
        // at least 128 + L = 192 bytes; the callers check this first.
        Bn A(BN_bin2bn(response.data() + 128, static_cast<int>(L), nullptr));
        Bn K(BN_new());
        BN_mod_exp(K.get(), A.get(), b.get(), p.get(), ctx);
        // The shared secret is hashed at its full padded width. Dropping a leading zero byte would
        // give a different digest, and so a wrong key, for about one secret in 256.
        const Bytes k = to_bytes(K.get(), L);
        std::uint8_t key[16];
        unsigned len = 0;
        // The MD5 digest is 16 bytes long, which is just the size of the AES-128 key used below.
        EVP_Digest(k.data(), k.size(), key, &len, EVP_md5(), nullptr);
        Bytes plain(128);
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key, nullptr);
        // The block is exactly 8 AES blocks long and carries no padding. With padding left on, the
        // update call would hold back the last 16 bytes and expect them to be padding.
        EVP_CIPHER_CTX_set_padding(c, 0);
        int out = 0;
        EVP_DecryptUpdate(c, plain.data(), &out, response.data(), 128);
        EVP_CIPHER_CTX_free(c);
        return plain;
    }
};

TEST(Negotiation, AppleDhCarriesTheCredentialsAndAskModesTheProductName) {
    struct Case {
        const char* name;
        SessionConfig config;
        Bytes types;
        std::uint8_t chosen;
        std::string user, password;
        std::uint32_t result;
        Bytes banner;
    };
    // The second row has no credentials configured and still runs the same key exchange: the name
    // field carries a fixed name, the password is empty, and the host then refuses.
    Case cases[] = {
        {"configured account", config_with(false, true, false), {30}, 30, "user", "pass", 0, k38},
        // 3.889 sends no reason after a failed result.
        {"ask for control", config_with(false, false, false), {32}, 32, "Vellicast", "", 1, k3889},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the server, whose script uses it by reference, so that it is destroyed
        // after it. The same holds for `block`.
        DhServer dh;
        Bytes block;
        ScriptServer server({[&](Peer& peer) {
            peer.send(c.banner);
            if (!peer.expect(c.banner)) return;
            peer.send(concat({{static_cast<std::uint8_t>(c.types.size())}, c.types}));
            if (!peer.expect({c.chosen})) return;
            peer.send(dh.message());
            const Bytes response = peer.read(128 + DhServer::L);
            if (response.size() != 128 + DhServer::L) return peer.fail("short response");
            block = dh.open(response);
            peer.send(u32(c.result));
        }});
        Negotiation n(std::move(c.config));
        n.start(server.port());
        auto r = n.finish();
        // The script fills `block` and the failure list while the test thread waits, so the server
        // is stopped before either is read.
        server.stop();
        ASSERT_TRUE(server.failures().empty()) << server.failures().front();
        ASSERT_EQ(block.size(), 128u);
        // The decrypted block is two 64-byte fields, the name at 0 and the password at 64. Each is
        // read up to its terminating zero byte, so whatever fills the rest of a field is not
        // compared.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data())), c.user);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + 64)), c.password);
        if (c.result == 0) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_TRUE(r->auth_cipher);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "authentication rejected");
            // An ask mode refused without a reason has no hint: there is no password or account
            // the user could correct.
            EXPECT_FALSE(r.error().hint);
        }
    }
}

TEST(Negotiation, AppleSrpSignsInThroughTheNegotiation) {
    // The scripted Apple host plays the 3.889 opening, the SRP exchange and
    // the security result; a wrong password is refused by the host's check.
    for (const bool right : {true, false}) {
        SCOPED_TRACE(right ? "right password" : "wrong password");
        vnc_test::apple::SrpHost host({});
        bool served = false;
        ScriptServer server(
            {[&](Peer& peer) { served = vnc_test::apple::serve_srp_sign_in(peer, host); }});
        auto config = SessionConfig::new_for("127.0.0.1:5900")
                          .with_apple_credentials(host.params().account,
                                                  right ? host.params().password : "wrong");
        config.prompt_for_credentials = false;
        Negotiation n(std::move(config));
        n.start(server.port());
        auto r = n.finish();
        server.stop();
        // Holds for both rounds, as the method is recorded when it is tried and not when it
        // succeeds.
        EXPECT_EQ(n.attempted, ConnectionSecurity::AppleSrp);
        if (right) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_TRUE(served);
            EXPECT_TRUE(server.failures().empty()) << server.failures().front();
            EXPECT_EQ(r->security, ConnectionSecurity::AppleSrp);
            EXPECT_TRUE(r->auth_cipher);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, SessionErrorKind::AuthenticationRejected);
            EXPECT_EQ(r.error().hint, FailureHint(Tag::BadCredentials));
        }
    }
}

TEST(Negotiation, AppleDhAsksForTheAccountAfterTheParameters) {
    DhServer dh;
    Bytes block;
    ScriptServer server({[&](Peer& peer) {
        peer.send(k38);
        if (!peer.expect(k38)) return;
        peer.send({1, 30});
        if (!peer.expect({30})) return;
        // The parameters go out before any account is known. The client has already answered with
        // its choice of 30 at this point, so the prompt can only come after it.
        peer.send(dh.message());
        const Bytes response = peer.read(128 + DhServer::L);
        if (response.size() != 128 + DhServer::L) return peer.fail("short response");
        block = dh.open(response);
        peer.send(u32(0));
    }});
    // A single Apple entry is chosen without asking; the account is asked
    // for once the host's parameters are in.
    Negotiation n(config_with(false, false, true));
    n.start(server.port());
    auto asking = n.wait_for(SessionState::AwaitingCredentials);
    ASSERT_TRUE(asking);
    EXPECT_EQ(asking->credential_request->offered,
              std::vector<CredentialKind>{CredentialKind::AppleAccount});
    n.send(session_core::session::command::Credentials{
        Credentials::apple_account("ann", runtime::SecretBuffer::from_text("pw1"))});
    auto r = n.finish();
    server.stop();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->security, ConnectionSecurity::AppleDiffieHellman);
    // An empty block would mean that the script stopped before it could decrypt the response; the
    // two reads below need the full 128 bytes.
    ASSERT_EQ(block.size(), 128u);
    EXPECT_STREQ(reinterpret_cast<const char*>(block.data()), "ann");
    EXPECT_STREQ(reinterpret_cast<const char*>(block.data() + 64), "pw1");
    // As with a typed password, both parts of the answer are kept in the config.
    ASSERT_TRUE(n.config().apple_username && n.config().apple_password);
    EXPECT_EQ(n.config().apple_username->view(), "ann");
    EXPECT_EQ(n.config().apple_password->view(), "pw1");
}

// ---------------------------------------------------------------- prompt

class PromptTest : public ::testing::Test {
  protected:
    // The prompt works directly on the fixture's channel, context and memory, which is how the
    // tests see its changes. The sending half of the watch moves into the context, and the
    // receiving half stays here to read what was published.
    PromptTest()
        : channel_(runtime::channel<VncSessionCommand>(64)),
          watch_(runtime::watch(VncSnapshot{})),
          context_(std::move(watch_.first), logging::Span()),
          prompt_(context_, channel_.second, cancel_, memory_) {}

    // Commands are queued before ask() is called, because ask() blocks the test thread until the
    // prompt is done.
    void queue(VncSessionCommand c) { EXPECT_TRUE(channel_.first.try_send(std::move(c))); }
    // Runs one prompt to its end on a private io_context. The answer must already be in the
    // channel, or the channel closed, since nothing else can send while this runs.
    runtime::Result<Credentials, SessionError> ask(std::vector<CredentialKind> offered) {
        std::optional<runtime::Result<Credentials, SessionError>> out;
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                out.emplace(co_await prompt_.credentials(std::move(offered), "host:1"));
            },
            asio::detached);
        // Returns once the coroutine has finished, so the locals it captured by reference are
        // still alive and `out` has been filled.
        io.run();
        return std::move(*out);
    }

    std::pair<runtime::Sender<VncSessionCommand>, runtime::Receiver<VncSessionCommand>> channel_;
    std::pair<runtime::WatchSender<VncSnapshot>, runtime::WatchReceiver<VncSnapshot>> watch_;
    SessionContext context_;
    runtime::CancelToken cancel_;
    PromptMemory memory_;
    // Must stay the last member: it is built from the context, channel, cancel token and memory
    // above, and members are initialised in the order they are declared.
    Prompt prompt_;
};

TEST_F(PromptTest, PreselectsTheLastKindAndMovesTheLastErrorIntoTheRequest) {
    using K = CredentialKind;
    namespace cmd = session_core::session::command;
    // Nothing to offer is an error at once, without waiting for a command. The state stays Idle,
    // so no empty prompt is ever shown.
    auto empty = ask({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "a sign-in prompt with nothing to offer");
    EXPECT_EQ(watch_.second.borrow()->state, SessionState::Idle);

    memory_.last_kind = K::AppleAccount;
    // Stands for an earlier refusal. The prompt takes it out of the snapshot, which is why the
    // first log line says true for after_rejection and the second says false.
    context_.snapshot.last_error =
        SessionError(session_core::error::SessionErrorKind::Protocol, "refused before");
    logging::testing::Capture capture;
    // Returns kind and after_rejection for the prompts logged since the last call. Clearing the
    // capture makes each check see its own prompt only.
    auto shown = [&] {
        std::vector<std::string> out;
        for (const auto& e : capture.events())
            if (e.message == "waiting for sign-in")
                out.push_back(*e.text_field("kind") + " " + *e.field("after_rejection"));
        capture.clear();
        return out;
    };
    queue(cmd::Credentials{Credentials::vnc_password(runtime::SecretBuffer::from_text("a"))});
    // The remembered kind, the Apple account, is not offered here, so the password is preselected;
    // answering then overwrites the remembered kind.
    auto first = ask({K::VncPassword});
    ASSERT_TRUE(first);
    EXPECT_EQ(memory_.last_kind, K::VncPassword);
    EXPECT_FALSE(context_.snapshot.last_error);
    EXPECT_EQ(context_.snapshot.state, SessionState::Authenticating);
    EXPECT_FALSE(context_.snapshot.credential_request);
    EXPECT_EQ(shown(), std::vector<std::string>{"VncPassword true"});

    // The next prompt preselects the kind answered before; commands other
    // than an answer are dropped.
    queue(cmd::SetViewOnly{true});
    queue(cmd::Credentials{Credentials::vnc_password(runtime::SecretBuffer::from_text("b"))});
    // The Apple account is listed first, but the password was answered last time and is offered
    // again, so it is the one preselected.
    auto second = ask({K::AppleAccount, K::VncPassword});
    ASSERT_TRUE(second);
    EXPECT_EQ(memory_.offered, (std::vector<K>{K::AppleAccount, K::VncPassword}));
    EXPECT_EQ(shown(), std::vector<std::string>{"VncPassword false"});
    // Both commands are gone: the view-only switch was taken out and dropped, not kept for later,
    // and the answer was used.
    EXPECT_TRUE(channel_.second.is_empty());

    // Closing the channel ends a prompt like Disconnect.
    channel_.first = runtime::Sender<VncSessionCommand>();
    auto closed = ask({K::VncPassword});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), SessionError::cancelled());
}

}  // namespace
