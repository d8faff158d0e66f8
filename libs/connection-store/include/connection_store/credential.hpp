#pragma once
// Saved passwords. A saved host holds at most a CredentialRef, the key under
// which its password lies in a CredentialStore; the password itself only ever
// lives in a Secret (wiped when dropped) and in the platform's secret store.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "runtime/secret.hpp"

namespace connection_store {

class ProfileId;

// The service name under which every password of this application is kept.
inline constexpr std::string_view kCredentialService = "vellicast";

// Key of one stored secret: 1 to 255 bytes of printable ASCII (0x20-0x7E).
class CredentialRef {
  public:
    // Checks the printable-ASCII rule; references read from files pass here.
    static std::optional<CredentialRef> parse(std::string_view text);
    // "vellicast/bookmark/<id>", the reference of a saved host's password.
    static CredentialRef for_bookmark(const ProfileId& id);

    const std::string& text() const noexcept { return text_; }
    bool operator==(const CredentialRef&) const = default;

  private:
    explicit CredentialRef(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// A password. Holds UTF-8 text when it comes from the store; its storage is
// overwritten with zeros when dropped.
using Secret = runtime::SecretBuffer;

struct CredentialError {
    enum class Kind : std::uint8_t { Unavailable, AccessDenied, InvalidUtf8, Failure };
    Kind kind = Kind::Failure;
    std::string detail;  // only for Failure

    static CredentialError unavailable() { return {Kind::Unavailable, {}}; }
    static CredentialError access_denied() { return {Kind::AccessDenied, {}}; }
    static CredentialError invalid_utf8() { return {Kind::InvalidUtf8, {}}; }
    static CredentialError failure(std::string text) { return {Kind::Failure, std::move(text)}; }

    std::string to_string() const;
    bool operator==(const CredentialError&) const = default;
};

// The password store. Every operation may be called from any thread, several
// at a time; implementations block (call them from a blocking pool).
class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // Stores the secret, replacing one already stored under the reference.
    virtual runtime::Result<void, CredentialError> store(const CredentialRef& reference,
                                                         const Secret& secret) = 0;
    // The stored secret, or none when nothing is stored under the reference.
    virtual runtime::Result<std::optional<Secret>, CredentialError> retrieve(
        const CredentialRef& reference) = 0;
    // True when a secret was deleted, false when there was none.
    virtual runtime::Result<bool, CredentialError> remove(const CredentialRef& reference) = 0;
};

// Over the freedesktop Secret Service (libsecret): items of the schema
// "vellicast" with the attributes service = "vellicast" and account = the
// reference text. With no Secret Service reachable on the session bus every
// operation fails with CredentialError::Unavailable; there is no fallback.
class SecretServiceCredentialStore final : public CredentialStore {
  public:
    runtime::Result<void, CredentialError> store(const CredentialRef& reference,
                                                 const Secret& secret) override;
    runtime::Result<std::optional<Secret>, CredentialError> retrieve(
        const CredentialRef& reference) override;
    runtime::Result<bool, CredentialError> remove(const CredentialRef& reference) override;
};

// The credential store of this platform.
std::unique_ptr<CredentialStore> platform_credential_store();

// Secrets kept in memory, for tests of the code that uses a credential store.
// `fail_with` makes every later operation fail with the given error.
class MemoryCredentialStore final : public CredentialStore {
  public:
    runtime::Result<void, CredentialError> store(const CredentialRef& reference,
                                                 const Secret& secret) override;
    runtime::Result<std::optional<Secret>, CredentialError> retrieve(
        const CredentialRef& reference) override;
    runtime::Result<bool, CredentialError> remove(const CredentialRef& reference) override;

    void fail_with(std::optional<CredentialError> error);
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Secret> secrets_;
    std::optional<CredentialError> failure_;
};

}  // namespace connection_store
