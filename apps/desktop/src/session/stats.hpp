// The statistics panel's values and the transfer card's rows, made from a
// session's snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rdp_engine/session.hpp"
#include "vellicast_ui/records.hpp"
#include "vnc_engine/session.hpp"

namespace vellicast::session {

// "Tight 75%, Raw 25%": the items by count, largest first (equal counts
// keep their order), each with its rounded share of the sum; empty when
// there is nothing to share.
std::string shares(std::vector<std::pair<std::string, std::uint64_t>> items);

// The name of an RFB encoding number ("ZRLE"; unknown numbers in decimal).
std::string encoding_name(std::int32_t encoding);
std::string encoding_shares(const std::vector<vnc_engine::session::EncodingTally>& tallies);

// The panel's values for a VNC session (mode 0 unless it is connected).
vellicast_ui::StatsData vnc_stats(const vnc_engine::session::VncSnapshot& snapshot);

// The panel's values for an RDP session (mode 0 unless it is connected).
vellicast_ui::StatsData rdp_stats(const rdp_engine::session::RdpSnapshot& snapshot);

// "999 B", "1.5 KB", "3.0 MB".
std::string byte_text(std::uint64_t bytes);
vellicast_ui::TransferRow transfer_row(const vnc_engine::transfer::TransferStatus& status);

}  // namespace vellicast::session
