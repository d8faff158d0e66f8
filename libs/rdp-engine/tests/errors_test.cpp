/*
 * Checks how failures of a connection attempt, and the codes a host sends when it ends a session,
 * become session errors with a kind, a message, an optional hint and a detail flag. Most tests
 * build a LinkFailure with code(), set flags on it, pass it to connector_error and compare the
 * result through expect(). One LinkFailure is often changed between checks, so a flag stays set
 * until code() replaces the whole object. Host codes take two steps: host_disconnect yields a
 * reason or nothing, and ended_by_host turns that reason into an error.
 */
#include <gtest/gtest.h>

#include "session/errors.hpp"

namespace {

using rdp_engine::link::LinkFailure;
using rdp_engine::session::connector_error;
using session_core::error::FailureHint;
using session_core::error::SessionErrorKind;
using Kind = SessionErrorKind;

struct Want {
    Kind kind;
    std::string message;
    // Empty means the error must carry no hint at all, which differs from a hint whose code is 0.
    std::optional<std::uint8_t> hint;
    bool detail;
};

// Uses EXPECT throughout, so one mismatch doesn't hide the others, and the label tells which table
// row or case failed.
void expect(const session_core::error::SessionError& e, const Want& w, const std::string& what) {
    EXPECT_EQ(e.kind, w.kind) << what;
    EXPECT_EQ(e.message, w.message) << what;
    // Reads the code only when a hint exists. The payload of a hint isn't compared here, so tests
    // that care about it check it themselves.
    EXPECT_EQ(e.hint ? std::optional<std::uint8_t>(e.hint->code()) : std::nullopt, w.hint) << what;
    EXPECT_EQ(e.show_detail, w.detail) << what;
}

// The default description is a recognisable phrase: where it turns up in an expected message, the
// library's own words must be passed on, and where it is missing, the wording is fixed.
LinkFailure code(std::uint32_t c, std::string description = "what the library says") {
    LinkFailure f;
    f.connect_error = c;
    f.description = std::move(description);
    return f;
}

TEST(ConnectorError, EveryConnectCodeTheEngineTellsApart) {
    // Several codes may share one outcome, as 0x14 and 0x15 both give hint 9. The detail flag
    // doesn't follow from the description being quoted: 0x08 and 0x06 both quote it, yet only 0x08
    // sets the flag.
    const std::pair<std::uint32_t, Want> cases[] = {
        {0x1B,
         {Kind::AuthenticationRejected,
          "the host requires an account before the session, and none was given", 18, false}},
        {0x15,
         {Kind::AuthenticationRejected, "the host rejected the account or password", 9, false}},
        {0x14,
         {Kind::AuthenticationRejected, "the host rejected the account or password", 9, false}},
        {0x17,
         {Kind::AuthenticationRejected, "the account is not allowed to sign in to this host", 15,
          false}},
        {0x1A,
         {Kind::AuthenticationRejected, "the account is not allowed to sign in to this host", 15,
          false}},
        {0x0E, {Kind::AuthenticationRejected, "the account's password has expired", 12, false}},
        {0x12, {Kind::AuthenticationRejected, "the account is disabled", 13, false}},
        {0x18, {Kind::AuthenticationRejected, "the account is locked out", 14, false}},
        {0x16, {Kind::AuthenticationRejected, "the host refused this account", 11, false}},
        {0x13,
         {Kind::AuthenticationRejected, "the host refused the sign-in (NTSTATUS 0xc0000224)", 16,
          false}},
        {0x09, {Kind::AuthenticationRejected, "sign-in failed: what the library says", 17, true}},
        {0x11, {Kind::AuthenticationRejected, "sign-in failed: what the library says", 17, true}},
        {0x08, {Kind::Connect, "TLS handshake failed: what the library says", 8, true}},
        {0x0C,
         {Kind::UnsupportedSecurity,
          "the host and this client found no common security: what the library says", 29, true}},
        {0x0D, {Kind::Connect, "the host closed the connection", 7, false}},
        {0x06,
         {Kind::Connect, "the connection failed: what the library says", std::nullopt, false}},
        {0x0B, {Kind::Cancelled, "session cancelled", std::nullopt, false}},
        {0x03, {Kind::Protocol, "[connect] what the library says", std::nullopt, false}},
    };
    // Leaves out the second argument, so these are the results for a first connection. The label
    // is decimal: a failure for 0x1B is reported as 27.
    for (const auto& [c, want] : cases) expect(connector_error(code(c)), want, std::to_string(c));
}

TEST(ConnectorError, AStatusRebuiltFromTheLibraryCodeIsThePayload) {
    // The failure holds just the library's code, so the NTSTATUS has to be derived from it: 0x19
    // becomes 0xC0000193.
    const auto e = connector_error(code(0x19));
    ASSERT_TRUE(e.hint);
    // Compares the whole hint, because the status travels in its payload and a check of the code
    // alone would miss a wrong one.
    EXPECT_EQ(*e.hint, FailureHint::sign_in_status(0xC0000193));
    EXPECT_EQ(e.message, "the host refused the sign-in (NTSTATUS 0xc0000193)");
}

TEST(ConnectorError, AClosedConnectionDuringTheSignInIsASignInFailureOnlyOnAFirstConnection) {
    auto f = code(0x0D);
    // Without this flag 0x0D gives a Connect error with hint 7; with it, a first connection gives
    // a rejected sign-in with hint 17 and detail shown.
    f.during_sign_in = true;
    expect(connector_error(f),
           {Kind::AuthenticationRejected,
            "sign-in failed: the host closed the connection during the sign-in", 17, true},
           "during sign-in");
    // A reconnection signs in with an account the host took: a connection
    // that breaks on the way in is lost, and is tried again.
    expect(connector_error(f, true),
           {Kind::Connect, "the host closed the connection during the sign-in", 7, false},
           "reconnecting, during sign-in");
    // Starting from a new failure also clears during_sign_in. On a first connection the same
    // negotiation flag gives UnsupportedSecurity, so this case shows that reconnecting changes the
    // outcome.
    f = code(0x06);
    f.during_negotiation = true;
    expect(connector_error(f, true),
           {Kind::Connect, "the connection failed: what the library says", std::nullopt, false},
           "reconnecting, before the certificate");
    // What the host said stays what it said.
    f.negotiation_failure = 5;
    // The failure still has code 0x06 and the negotiation flag; the explicit failure code is what
    // turns the reconnection result from Connect back to UnsupportedSecurity.
    EXPECT_EQ(connector_error(f, true).kind, Kind::UnsupportedSecurity);
    // A rejected password gives the same error as on a first connection, so reconnecting doesn't
    // turn it into a lost connection.
    expect(connector_error(code(0x15), true),
           {Kind::AuthenticationRejected, "the host rejected the account or password", 9, false},
           "reconnecting, wrong password");
}

TEST(ConnectorError, CancellationStandardSecurityAndNegotiationFailuresComeFirst) {
    auto f = code(0x0D);
    // Code 0x0D alone would report a closed connection; the cancelled flag must win over it.
    f.cancelled = true;
    EXPECT_EQ(connector_error(f).kind, Kind::Cancelled);
    f = code(0x0D);
    f.plain_security = true;
    const auto plain = connector_error(f);
    EXPECT_EQ(plain.kind, Kind::UnsupportedSecurity);
    EXPECT_EQ(plain.hint->code(), 29);
    // With no failure code from the host, breaking off during negotiation is itself read as a
    // security mismatch and gets a general message.
    f = code(0x06);
    f.during_negotiation = true;
    expect(connector_error(f),
           {Kind::UnsupportedSecurity, "the host chose a security this client does not offer", 29,
            true},
           "nego");
    // Kind and hint stay as they were, but the message now comes from the failure code.
    f.negotiation_failure = 5;
    expect(
        connector_error(f),
        {Kind::UnsupportedSecurity, "server requires Enhanced RDP Security with CredSSP", 29, true},
        "nego 5");
}

TEST(ConnectorError, TheHostsReasonForEndingTheConnectionIsKept) {
    auto f = code(0x0D, "the server denied the connection");
    // The host's reason outranks connect code 0x0D, on a first connection and on a reconnection
    // alike. The raw value 0x7 is kept in the hint, and the description becomes the message
    // unchanged.
    f.error_info = 0x7;
    for (bool reconnecting : {false, true}) {
        const auto e = connector_error(f, reconnecting);
        EXPECT_EQ(e.kind, Kind::EndedByHost);
        ASSERT_TRUE(e.hint);
        EXPECT_EQ(e.hint->code(), 47);
        EXPECT_EQ(e.hint->value(), 0x7u);
        EXPECT_EQ(e.message, "the server denied the connection");
    }
    // A code that carries no reason leaves the connection's own failure.
    f.error_info = 0xC;
    // The description is still the one about denial, but 0xC gives no reason, so the result falls
    // back to what 0x0D means.
    EXPECT_EQ(connector_error(f).kind, Kind::Connect);
}

TEST(NegotiationFailure, MessagesByFailureCode) {
    // Code 5 is covered through connector_error above. An unlisted code is printed with eight hex
    // digits, so 0x2A appears as 0x0000002a.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {1, "server requires Enhanced RDP Security with TLS or CredSSP"},
        {2, "server only supports Standard RDP Security"},
        {3, "server lacks valid authentication certificate"},
        {4, "inconsistent security protocol flags"},
        {6, "server requires Enhanced RDP Security with TLS and client certificate"},
        {7, "server requires Enhanced RDP Security with Microsoft Entra authentication"},
        {0x2A, "unknown negotiation failure (code: 0x0000002a)"},
    };
    for (const auto& [c, text] : cases)
        EXPECT_EQ(rdp_engine::session::negotiation_failed(c).message, text);
}

TEST(CertificateRefused, ChangedAndFirstUse) {
    // Both refusals share kind and hint 24, so the message alone tells a changed certificate from
    // a first one.
    expect(rdp_engine::session::certificate_refused(true),
           {Kind::UnsupportedSecurity, "the host's certificate changed and was not accepted", 24,
            false},
           "changed");
    expect(rdp_engine::session::certificate_refused(false),
           {Kind::UnsupportedSecurity, "the host's certificate was not accepted", 24, false},
           "first use");
}

TEST(HostDisconnect, SubKindsAndDetailFlags) {
    using rdp_engine::session::host_disconnect;
    // These codes yield no reason even though they are known values, so callers must test the
    // result before using it.
    EXPECT_FALSE(host_disconnect(0x0, ""));
    EXPECT_FALSE(host_disconnect(0xB, ""));
    EXPECT_FALSE(host_disconnect(0xC, ""));
    // Pairs each host code with its sub-kind. Different codes can share one: 0xF and 0x18 both map
    // to 9, 0x100 and 0x1FF both to 12.
    const std::pair<std::uint32_t, std::uint8_t> cases[] = {
        {0x1, 0},   {0x2, 1},    {0x3, 2},    {0x4, 3},    {0x5, 4},  {0x6, 5},
        {0x7, 6},   {0x9, 7},    {0xA, 8},    {0xF, 9},    {0x18, 9}, {0x19, 10},
        {0x1A, 11}, {0x100, 12}, {0x1FF, 12}, {0x400, 13}, {0x8, 14}, {0x10C9, 14},
    };
    for (const auto& [c, sub] : cases) {
        auto reason = host_disconnect(c, "text");
        ASSERT_TRUE(reason) << c;
        EXPECT_EQ(reason->sub_kind, sub) << c;
        const auto e = rdp_engine::session::ended_by_host(*reason);
        EXPECT_EQ(e.kind, Kind::EndedByHost);
        EXPECT_EQ(e.hint->code(), 47);
        // Keeping the raw code lets two codes with the same sub-kind still be told apart.
        EXPECT_EQ(e.hint->value(), c);
        EXPECT_EQ(static_cast<std::uint8_t>(e.hint->reason()), sub);
        // Detail is shown for sub-kind 9 and from 12 upwards: 0x18 gives 9 and shows it, while
        // 0x19 gives 10 and doesn't.
        EXPECT_EQ(e.show_detail, sub == 9 || sub >= 12) << c;
    }
}

}  // namespace
