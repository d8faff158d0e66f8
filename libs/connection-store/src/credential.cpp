/*
 * Supplies the texts for credential errors, the platform's credential store, and a store that
 * keeps secrets in memory. The memory store guards its map with a mutex and can be told to fail,
 * which makes store, retrieve and remove return the set error before they touch the map.
 */
#include "connection_store/credential.hpp"

namespace connection_store {

std::string CredentialError::to_string() const {
    switch (kind) {
        case Kind::Unavailable:
            return "the credential store is unavailable on this platform";
        case Kind::AccessDenied:
            return "the credential store refused access";
        case Kind::InvalidUtf8:
            return "stored credential is not valid UTF-8";
        case Kind::Failure:
            return "credential store failure: " + detail;
    }
    return {};
}

std::unique_ptr<CredentialStore> platform_credential_store() {
    return std::make_unique<SecretServiceCredentialStore>();
}

runtime::Result<void, CredentialError> MemoryCredentialStore::store(const CredentialRef& reference,
                                                                    const Secret& secret) {
    std::lock_guard lock(mutex_);
    if (failure_) return runtime::Err{*failure_};
    // Replaces an earlier secret under the same reference; the clone leaves the caller's own
    // untouched.
    secrets_.insert_or_assign(reference.text(), secret.clone());
    return {};
}

runtime::Result<std::optional<Secret>, CredentialError> MemoryCredentialStore::retrieve(
    const CredentialRef& reference) {
    std::lock_guard lock(mutex_);
    if (failure_) return runtime::Err{*failure_};
    const auto it = secrets_.find(reference.text());
    // A missing secret is a success with an empty optional, distinct from an error.
    if (it == secrets_.end()) return std::optional<Secret>{};
    return std::optional<Secret>{it->second.clone()};
}

runtime::Result<bool, CredentialError> MemoryCredentialStore::remove(
    const CredentialRef& reference) {
    std::lock_guard lock(mutex_);
    if (failure_) return runtime::Err{*failure_};
    return secrets_.erase(reference.text()) > 0;
}

// The error persists until this is called with nullopt; stored secrets are kept meanwhile.
void MemoryCredentialStore::fail_with(std::optional<CredentialError> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

// Answers even while a failure is set.
std::size_t MemoryCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return secrets_.size();
}

}  // namespace connection_store
