// Keepers: what the user confirmed during a session (a sign-in the host
// accepted, a certificate, the consent to standard RDP security) is saved on
// the blocking pool without holding up the UI; and the outcome observer that
// records a connected session.

#include "logging/log.hpp"

#include "app/keepers.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/profile_jobs.hpp"
#include "app/sessions.hpp"
#include "app/sidebar_panel.hpp"
#include "app/ui_thread.hpp"
#include "hosts/host_list.hpp"

namespace vellicast::app {

namespace {

constexpr std::string_view kTarget = "vellicast::app";

using connection_store::ConnectionProfile;
using connection_store::DateTime;
using connection_store::ProfileId;

}  // namespace

// Stores the password first and writes its reference into the profile afterwards, so a profile
// never refers to a password that was refused. With saved set, only the id of the given profile
// matters, since the stored record is changed in place; otherwise the profile is written whole. It
// does blocking work, so the keepers call it from their jobs.
runtime::Result<ConnectionProfile, std::string> store_password(
    stores::Stores& stores, const ConnectionProfile& profile, const runtime::SecretBuffer& password,
    std::string_view account, bool saved) {
    auto reference =
        stores.bookmarks().store_credential(profile.id, password, *stores.credentials());
    if (!reference) return runtime::Err{reference.error().to_string()};
    auto record = [&](ConnectionProfile& p) {
        p.credential_ref = *reference;
        // An empty account leaves the user name the profile already has.
        if (!account.empty()) p.username = std::string(account);
    };
    const DateTime now = DateTime::now_utc();
    if (saved) {
        auto updated = stores.bookmarks().update(profile.id, now, record);
        // There is no falling back to save() here: credential_keeper() passes a profile with
        // nothing but its id, and writing that whole would store a blank host.
        if (!updated) return runtime::Err{updated.error().to_string()};
        return std::move(*updated);
    }
    ConnectionProfile fresh = profile;
    record(fresh);
    if (auto written = stores.bookmarks().save(fresh, now); !written) {
        return runtime::Err{written.error().to_string()};
    }
    return fresh;
}

// The common end of the keepers' jobs: a failure is only logged, and a success is posted to the
// App, whose sidebar takes the new profile. The view in what is read before returning and is not
// captured by the posted closure, so it need not live longer.
void report_saved(runtime::Result<ConnectionProfile, std::string> result, std::string_view what) {
    if (!result) {
        logging::warn(kTarget, fmt::format("{}: {}", what, result.error()));
        return;
    }
    post([profile = std::move(*result)](App& app) mutable {
        app.sidebar().saved_profile(std::move(profile));
    });
}

// The keeper is called later, during a session, so it captures the stores, the job queue and the
// id by value and does not refer back to Sessions.
session::CredentialKeeper Sessions::credential_keeper(const ProfileId& id) {
    return std::make_shared<
        const std::function<void(const std::string&, const runtime::SecretBuffer&)>>(
        [stores = app_.stores(), jobs = profile_jobs_, id](const std::string& account,
                                                           const runtime::SecretBuffer& password) {
            if (password.empty() || !stores) return;
            // The job runs after this call has returned, so it needs its own copy of the password.
            // An account of blanks only is trimmed to an empty one, which keeps the stored user
            // name.
            auto job = [stores, id, account = hosts::trimmed(account),
                        password = password.clone()] {
                // The id is enough, because saved is true and store_password() then changes the
                // stored record.
                ConnectionProfile profile;
                profile.id = id;
                report_saved(store_password(*stores, profile, password, account, true),
                             "the password could not be saved");
            };
            // A refused job is dropped and logged, not tried again; the session itself goes on.
            if (!jobs->submit(id.text(), std::move(job))) {
                logging::warn(kTarget,
                              "the password could not be saved: the runtime takes no "
                              "more work");
            }
        });
}

// For a session without a saved host: a kept password either joins the saved host of the same
// address or creates a new one.
session::CredentialKeeper Sessions::ad_hoc_credential_keeper(
    std::string host, std::string name, std::uint16_t port, session::Protocol protocol,
    std::optional<ProfileId> not_saved_as) {
    return std::make_shared<
        const std::function<void(const std::string&, const runtime::SecretBuffer&)>>(
        [stores = app_.stores(), jobs = profile_jobs_, host = std::move(host),
         name = std::move(name), port, protocol,
         not_saved_as](const std::string& account, const runtime::SecretBuffer& password) {
            if (password.empty() || !stores) return;
            // The saved host of this host and port, if there is one (on the
            // UI thread, where the host list lives). A host that only
            // claimed a saved host's name gets a saved host of its own.
            std::optional<ConnectionProfile> existing;
            // The match is copied out because the pointer belongs to the host list. The locals are
            // captured by reference and read right after, so this relies on with_app() finishing
            // first. With no App nothing is found, and a new host is made.
            with_app([&](App& app) {
                const auto* found = app.sidebar().host_list().bookmark_for_host(host, port);
                // When not_saved_as is empty the comparison is true for every id, so any match is
                // taken. When it names a saved host, a match with that id is passed over and the
                // password goes to a new profile.
                if (found != nullptr && found->id != not_saved_as) existing = *found;
            });
            const bool saved = existing.has_value();
            ConnectionProfile profile;
            if (existing) {
                profile = std::move(*existing);
            } else {
                // Created here and not in the job, because its id is needed as the key for
                // submit().
                profile = ConnectionProfile::create(name, host, port, DateTime::now_utc());
                profile.protocol = protocol;
            }
            // Taken before the profile is moved into the job.
            const std::string key = profile.id.text();
            auto job = [stores, profile = std::move(profile), account = hosts::trimmed(account),
                        password = password.clone(), saved] {
                report_saved(store_password(*stores, profile, password, account, saved),
                             "the password could not be saved");
            };
            if (!jobs->submit(key, std::move(job))) {
                logging::warn(kTarget,
                              "the password could not be saved: the runtime takes no "
                              "more work");
            }
        });
}

session::CertificateKeeper Sessions::certificate_keeper(const ProfileId& id) {
    return std::make_shared<const std::function<void(const session::Fingerprint&)>>(
        [stores = app_.stores(), jobs = profile_jobs_,
         id](const session::Fingerprint& fingerprint) {
            if (!stores) return;
            // Converted to hex at once, which spares the job a reference to the caller's
            // fingerprint and gives the form the profile stores and is compared in.
            auto job = [stores, id, text = session::fingerprint_hex(fingerprint)] {
                // A lambda, so that each early return, failed or not, ends in the one
                // report_saved() below.
                auto remembered = [&]() -> runtime::Result<ConnectionProfile, std::string> {
                    auto loaded = stores->bookmarks().load(id);
                    // The loaded profile is still reported, so the sidebar gets the stored state
                    // even when nothing changed.
                    if (!loaded) return runtime::Err{loaded.error().to_string()};
                    // Already remembered: nothing is written.
                    if (loaded->certificate_fingerprint == text) return std::move(*loaded);
                    // Changes this one field in the stored record, so a password reference or user
                    // name saved meanwhile is kept.
                    auto updated = stores->bookmarks().update(
                        id, DateTime::now_utc(),
                        [&](ConnectionProfile& p) { p.certificate_fingerprint = text; });
                    if (!updated) return runtime::Err{updated.error().to_string()};
                    return std::move(*updated);
                };
                report_saved(remembered(), "the certificate could not be remembered");
            };
            if (!jobs->submit(id.text(), std::move(job))) {
                logging::warn(kTarget,
                              "the certificate could not be remembered: the runtime takes "
                              "no more work");
            }
        });
}

// Works like certificate_keeper(): load, stop if the consent is already stored, otherwise set that
// one field.
session::StandardSecurityKeeper Sessions::standard_security_keeper(const ProfileId& id) {
    return std::make_shared<const std::function<void()>>(
        [stores = app_.stores(), jobs = profile_jobs_, id] {
            if (!stores) return;
            auto job = [stores, id] {
                auto remembered = [&]() -> runtime::Result<ConnectionProfile, std::string> {
                    auto loaded = stores->bookmarks().load(id);
                    if (!loaded) return runtime::Err{loaded.error().to_string()};
                    if (loaded->standard_security_accepted) return std::move(*loaded);
                    auto updated = stores->bookmarks().update(
                        id, DateTime::now_utc(),
                        [](ConnectionProfile& p) { p.standard_security_accepted = true; });
                    if (!updated) return runtime::Err{updated.error().to_string()};
                    return std::move(*updated);
                };
                report_saved(remembered(),
                             "the consent to standard RDP security could not be "
                             "remembered");
            };
            if (!jobs->submit(id.text(), std::move(job))) {
                logging::warn(kTarget,
                              "the consent to standard RDP security could not be remembered: the "
                              "runtime takes no more work");
            }
        });
}

// Records a session once it has connected, first in the recent list and then, for a saved host, in
// its profile. Like the keepers it captures values only, as it is called after Sessions has handed
// it out.
session::OutcomeObserver Sessions::outcome_observer(std::optional<ProfileId> profile,
                                                    std::string name, std::string host,
                                                    std::uint16_t port,
                                                    session::Protocol protocol) {
    return std::make_shared<const std::function<void(const session::SessionOutcome&)>>(
        [stores = app_.stores(), jobs = profile_jobs_, profile = std::move(profile),
         name = std::move(name), host = std::move(host), port,
         protocol](const session::SessionOutcome& outcome) {
            // Any other outcome leaves no trace in the history.
            if (outcome.kind != session::SessionOutcome::Kind::Connected || !stores) return;
            connection_store::RecentSession entry;
            entry.profile_id = profile;
            entry.name = name;
            entry.host = host;
            entry.port = port;
            entry.protocol = protocol;
            // Taken when the outcome arrives, so a job that has to wait does not shift the entry's
            // time.
            entry.at = DateTime::now_utc();
            entry.outcome = connection_store::RecentOutcome::connected();
            // A saved host uses its id, as the keepers do; one that is not saved has no id, so its
            // endpoint serves as the key.
            const std::string key = profile ? profile->text() : hosts::endpoint_of(host, port);
            auto job = [stores, entry = std::move(entry), profile] {
                auto recorded = stores->recent().record(entry);
                if (recorded) {
                    // The store returns the whole list after the new entry, and the sidebar is
                    // given that instead of adding the entry itself.
                    post([list = std::move(recorded->entries)](App& app) mutable {
                        app.sidebar().recent_sessions(std::move(list));
                    });
                } else {
                    logging::warn(kTarget, fmt::format("recent sessions could not be written: {}",
                                                       recorded.error().to_string()));
                }
                // Reached also when the history could not be written: the two records are
                // independent, and one failing does not hold back the other.
                if (!profile) return;
                auto updated = stores->bookmarks().record_connection(*profile, DateTime::now_utc());
                if (updated) {
                    post([p = std::move(*updated)](App& app) mutable {
                        app.sidebar().saved_profile(std::move(p));
                    });
                } else {
                    logging::warn(kTarget,
                                  fmt::format("the bookmark's last-connected time could not be "
                                              "written: {}",
                                              updated.error().to_string()));
                }
            };
            if (!jobs->submit(key, std::move(job))) {
                logging::warn(kTarget,
                              "recent sessions could not be written: the runtime takes "
                              "no more work");
            }
        });
}

}  // namespace vellicast::app
