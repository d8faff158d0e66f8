// The keepers: what the user confirmed during a session (a sign-in the
// host accepted, a certificate, the consent to standard RDP security) is
// saved on the blocking pool without holding up the UI, one saved host's
// changes after another; and the outcome observer that records a connected
// session. What was saved is shown in the host list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/saved_hosts.hpp"
#include "app/stores.hpp"
#include "app/ui_link.hpp"
#include "connection_store/profile.hpp"
#include "hosts/host_list.hpp"
#include "runtime/result.hpp"
#include "runtime/secret.hpp"
#include "session/connect.hpp"

namespace runtime {
class Runtime;
}

namespace vellicast::app {

class ProfileJobs;

// Stores the password under the saved host's reference, then records the
// reference (and a non-empty account as the user name) in the saved host:
// in place when `saved` (every other field as it is on disk now), else by
// saving `profile` as a new saved host. Blocking.
runtime::Result<connection_store::ConnectionProfile, std::string> store_password(
    stores::Stores& stores, const connection_store::ConnectionProfile& profile,
    const runtime::SecretBuffer& password, std::string_view account, bool saved);

class Keepers {
  public:
    // Saves into `stores` on the runtime's blocking pool (none: nothing is
    // saved); looks saved hosts up in `hosts` on the UI thread, while it
    // lives; shows what was saved through `shown`.
    Keepers(std::shared_ptr<stores::Stores> stores, runtime::Runtime* runtime,
            std::weak_ptr<const hosts::HostList> hosts, UiLink<SavedHosts> shown);
    ~Keepers();
    Keepers(const Keepers&) = delete;
    Keepers& operator=(const Keepers&) = delete;

    session::OutcomeObserver outcome_observer(std::optional<connection_store::ProfileId> profile,
                                              std::string name, std::string host,
                                              std::uint16_t port, session::Protocol protocol);
    session::CredentialKeeper credential_keeper(const connection_store::ProfileId& id);
    // The sign-in of an endpoint that is not saved: saved into the saved
    // host of its host and port, else into a new one; never into the one
    // `not_saved_as` names.
    session::CredentialKeeper ad_hoc_credential_keeper(
        std::string host, std::string name, std::uint16_t port, session::Protocol protocol,
        std::optional<connection_store::ProfileId> not_saved_as = {});
    session::CertificateKeeper certificate_keeper(const connection_store::ProfileId& id);
    session::StandardSecurityKeeper standard_security_keeper(const connection_store::ProfileId& id);

    const std::shared_ptr<ProfileJobs>& profile_jobs() const { return profile_jobs_; }

  private:
    std::shared_ptr<stores::Stores> stores_;
    std::weak_ptr<const hosts::HostList> hosts_;
    UiLink<SavedHosts> shown_;
    std::shared_ptr<ProfileJobs> profile_jobs_;
};

}  // namespace vellicast::app
