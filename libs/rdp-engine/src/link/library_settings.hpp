#pragma once
// The connector settings written into the protocol library's settings, and
// every library default the session must not get turned off. Apart from the
// link so that tests can check the library's settings.

#include "link/link.hpp"

struct rdp_settings;

namespace rdp_engine::link {

// False when the library refused a setting (the rest are still written).
bool apply_connector_settings(rdp_settings* settings, const ConnectorSettings& connector, int fd);

}  // namespace rdp_engine::link
