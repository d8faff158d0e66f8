// The blocking steps behind the keepers: a password into the credential
// store and its reference into the saved host, each saved-host change one
// update in place; and the report of what was saved.
#pragma once

#include <string>
#include <string_view>

#include "app/stores.hpp"
#include "connection_store/profile.hpp"
#include "runtime/result.hpp"
#include "runtime/secret.hpp"

namespace vellicast::app {

// Stores the password under the saved host's reference, then records the
// reference (and a non-empty account as the user name) in the saved host:
// in place when `saved` (every other field as it is on disk now), else by
// saving `profile` as a new saved host. Blocking.
runtime::Result<connection_store::ConnectionProfile, std::string> store_password(
    stores::Stores& stores, const connection_store::ConnectionProfile& profile,
    const runtime::SecretBuffer& password, std::string_view account, bool saved);

// Hands a saved profile to the UI thread, or logs "<what>: <failure>".
void report_saved(runtime::Result<connection_store::ConnectionProfile, std::string> result,
                  std::string_view what);

}  // namespace vellicast::app
