// The library side of the link: the settings it is given, certificate
// fingerprints, and a host that chooses standard RDP security unasked.

#include <arpa/inet.h>
#include <freerdp/settings.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "link/certificate.hpp"
#include "link/library_settings.hpp"
#include "rdp_engine_testing/rdp_peers.hpp"

namespace {

using namespace std::chrono_literals;

TEST(LibrarySettings, SecurityAndDefaultsTheSessionMustNotGet) {
    rdpSettings* s = freerdp_settings_new(0);
    ASSERT_TRUE(s);
    // Both are switched on beforehand, so the FALSE checks further down pass only if
    // apply_connector_settings clears them itself; a fresh settings object could otherwise satisfy
    // them by its defaults.
    freerdp_settings_set_bool(s, FreeRDP_RdpSecurity, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_CompressionEnabled, TRUE);
    rdp_engine::link::ConnectorSettings c;
    c.server_name = "host.example";
    c.desktop_width = 1024;
    c.desktop_height = 768;
    c.performance_flags = 0x86;
    c.graphics_pipeline = true;
    c.clipboard = true;
    EXPECT_TRUE(rdp_engine::link::apply_connector_settings(s, c, 42));
    EXPECT_STREQ(freerdp_settings_get_string(s, FreeRDP_ServerHostname), "|");
    EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_ServerPort), 42u);
    // requested_protocols is left at its default here, and that yields TLS, NLA and extended
    // security with standard security off. The next test sets it to 0 and expects exactly the
    // reverse of these four values.
    EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_RdpSecurity));
    EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_TlsSecurity));
    EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_NlaSecurity));
    EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_ExtSecurity));
    // These two belong together: external management leaves the decision about the certificate to
    // the client, and ignoring certificates would bypass that decision.
    EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_ExternalCertificateManagement));
    EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_IgnoreCertificate));
    EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_CompressionEnabled));
    EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_SurfaceCommandsEnabled));
    EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_FrameMarkerCommandEnabled));
    EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_NSCodec));
    EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_RemoteFxCodec));
    EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_AutoLogonEnabled));
    EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_SupportGraphicsPipeline));
    EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_RedirectClipboard));
    EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_AudioPlayback));
    EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_NetworkAutoDetect));
    EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_PerformanceFlags), 0x86u);
    EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth), 1024u);
    EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_OsMajorType), 3u);
    EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_ConnectionType), 6u);
    EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_KeyboardType), 4u);
    EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_KeyboardFunctionKey), 12u);
    // No account was put into the connector settings, so the user name has to stay null rather
    // than become an empty string.
    EXPECT_EQ(freerdp_settings_get_string(s, FreeRDP_Username), nullptr);
    const BYTE* orders =
        static_cast<const BYTE*>(freerdp_settings_get_pointer(s, FreeRDP_OrderSupport));
    ASSERT_TRUE(orders);
    // The array holds one byte per drawing order. With all 32 at zero the client announces support
    // for none of them. The index is streamed so that a failure names the order that was left on.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(orders[i], 0) << i;
    freerdp_settings_free(s);
}

// A link for standard RDP security asks for it alone: the library has
// nothing else to go on to.
TEST(LibrarySettings, StandardSecurityIsAskedForOnlyAlone) {
    rdpSettings* s = freerdp_settings_new(0);
    ASSERT_TRUE(s);
    rdp_engine::link::ConnectorSettings c;
    // Zero is the negotiation value for standard RDP security, with none of the protocol flags
    // set. It must switch the other three off as well as RdpSecurity on, or the library could
    // still negotiate one of them.
    c.requested_protocols = 0;
    EXPECT_TRUE(rdp_engine::link::apply_connector_settings(s, c, 42));
    EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_RdpSecurity));
    EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_TlsSecurity));
    EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_NlaSecurity));
    EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_ExtSecurity));
    freerdp_settings_free(s);
}

// Without taking part in the network measurement a client gets no sound
// from some hosts; without sound it stays out of it.
TEST(LibrarySettings, SoundComesWithTheNetworkMeasurement) {
    rdpSettings* s = freerdp_settings_new(0);
    ASSERT_TRUE(s);
    rdp_engine::link::ConnectorSettings c;
    c.server_name = "host.example";
    c.audio_playback = true;
    EXPECT_TRUE(rdp_engine::link::apply_connector_settings(s, c, 42));
    EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_AudioPlayback));
    // Only audio_playback differs in kind from the first test, which leaves it alone and expects
    // both AudioPlayback and NetworkAutoDetect to be off.
    EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_NetworkAutoDetect));
    EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_ConnectionType), 6u) << "still a LAN";
    freerdp_settings_free(s);
}

// One certificate in two encodings. The fingerprint is defined over the DER bytes, so both forms
// must lead to the same digest.
struct SelfSigned {
    std::string pem;
    std::vector<std::uint8_t> der;
};

// Builds a throwaway certificate with a new P-256 key on each call. Its bytes differ from run to
// run, so a caller has to compute the expected digest from `der` and cannot hard-code it.
SelfSigned make_certificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    // The first -1 makes OpenSSL measure the string itself, the second appends the entry at the
    // end of the name, and 0 starts a new name component.
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    // Issuer equal to subject is what makes it self-signed. The signature covers every field set
    // above, so signing has to stay the last change to the certificate.
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, key, EVP_sha256());
    SelfSigned out;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    // `data` points into memory the BIO still owns, so the text is copied into `out.pem` before
    // BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    out.pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    // Starting from null makes i2d_X509 allocate the buffer itself; it then belongs to this
    // function and is released with OPENSSL_free after the copy.
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    out.der.assign(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

TEST(CertificateFingerprint, Sha256OfTheDerFromPemOrDer) {
    const auto cert = make_certificate();
    std::array<std::uint8_t, 32> want{};
    unsigned int size = 0;
    // The expected value comes straight from OpenSSL over the DER bytes, independently of the
    // function under test.
    EVP_Digest(cert.der.data(), cert.der.size(), want.data(), &size, EVP_sha256(), nullptr);
    const auto from_pem = rdp_engine::link::certificate_fingerprint(
        {reinterpret_cast<const std::uint8_t*>(cert.pem.data()), cert.pem.size()});
    ASSERT_TRUE(from_pem);
    EXPECT_EQ(*from_pem, want);
    const auto from_der = rdp_engine::link::certificate_fingerprint(cert.der);
    ASSERT_TRUE(from_der);
    EXPECT_EQ(*from_der, want);
    // A truncated DER sequence: the header announces three bytes of content, but only two follow.
    const std::uint8_t junk[] = {0x30, 0x03, 0x02, 0x01};
    EXPECT_FALSE(rdp_engine::link::certificate_fingerprint(junk));
    // The PEM framing and base64 are well formed here, but AAAA decodes to three zero bytes, which
    // are no certificate. Finding the markers must not be enough for success.
    const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    EXPECT_FALSE(rdp_engine::link::certificate_fingerprint(
        {reinterpret_cast<const std::uint8_t*>(broken.data()), broken.size()}));
}

// A host that answers the connection request with standard RDP security,
// which the first connection does not ask for: by choosing it, or, as old
// hosts do, with no negotiation data at all. The link stops right after the
// answer; the session asks the user, and a refusal ends it with nothing more
// sent to the host.
TEST(StandardSecurity, AHostThatChoosesItUnaskedGetsNothingMoreUnlessTheUserAgrees) {
    // The fourth byte is the length of the whole packet: 0x13 for these 19 bytes, 0x0B for the 11
    // of `plain`. It has to change with the array.
    const std::vector<std::uint8_t> chose = {0x03, 0x00, 0x00, 0x13, 0x0E, 0xD0, 0x00,
                                             0x00, 0x12, 0x34, 0x00, 0x02, 0x00, 0x08,
                                             0x00, 0x00, 0x00, 0x00, 0x00};
    const std::vector<std::uint8_t> plain = {0x03, 0x00, 0x00, 0x0B, 0x06, 0xD0,
                                             0x00, 0x00, 0x12, 0x34, 0x00};
    for (const auto& confirm : {chose, plain}) {
        // The size tells the two cases apart in a failure message: 19 for `chose`, 11 for `plain`.
        SCOPED_TRACE(confirm.size());
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        // The port was left at zero, so bind picked a free one; getsockname writes it back into
        // `addr`, from which the session's address is built. Listening starts before the session
        // is spawned, so its connection can queue until the host thread accepts it.
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        // Written by the host thread without a lock, and read by the test only after the join.
        std::size_t after_confirm = 0;
        std::thread host([&] {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            std::uint8_t buf[4096];
            pollfd p{fd, POLLIN, 0};
            // The library takes a while to start on a loaded machine.
            if (::poll(&p, 1, 60000) <= 0 || ::read(fd, buf, sizeof buf) <= 0) {
                ::close(fd);
                return;
            }
            (void)::write(fd, confirm.data(), confirm.size());
            // Counts whatever arrives after the answer. The loop ends after three seconds of
            // silence, or at once when the client closes the connection, since read then returns
            // 0.
            while (::poll(&p, 1, 3000) > 0) {
                const auto n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                after_confirm += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });

        rdp_test::PeerSession session;
        ASSERT_TRUE(session.spawn(
            rdp_engine::SessionConfig::new_for("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)))
                .with_account("tester", "Secret123")));
        // A final state also ends the wait, so a session that fails early is reported by the check
        // on unprotected_prompt instead of using up the whole minute.
        auto asked = session.wait_for(
            [](const auto& s) {
                return s.details.unprotected_prompt || session_core::session::is_final(s.state);
            },
            60s);
        ASSERT_TRUE(asked);
        EXPECT_TRUE(asked->details.unprotected_prompt) << rdp_test::describe(*asked);
        session.answer_trust(false);
        auto ended = session.wait_for(
            [](const auto& s) { return session_core::session::is_final(s.state); }, 60s);
        // Joined before the assertions on `ended`: a failing ASSERT returns from the test, and
        // destroying a thread that is still joinable terminates the process. The join also makes
        // `after_confirm` complete.
        host.join();
        ::close(listener);
        ASSERT_TRUE(ended);
        ASSERT_TRUE(ended->last_error) << rdp_test::describe(*ended);
        EXPECT_EQ(ended->last_error->kind,
                  session_core::error::SessionErrorKind::UnsupportedSecurity)
            << ended->last_error->text();
        EXPECT_EQ(ended->last_error->hint->code(), 29);
        EXPECT_FALSE(ended->transport_encrypted);
        // The connection request was read before the answer went out and is not counted, so zero
        // means that nothing followed it, the account's credentials included.
        EXPECT_EQ(after_confirm, 0u);
    }
}

}  // namespace
