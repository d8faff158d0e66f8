// The application side of the sidebar, the host editor and the settings
// panel: the records it fills for the UI from the host list and the stores.
#pragma once

#include <string_view>

#include "connection_store/store_error.hpp"
#include "hosts/host_list.hpp"
#include "vellicast_ui/records.hpp"

namespace vellicast::app::sidebar {

// The UI's record of a sidebar row.
vellicast_ui::HostRow host_row(const hosts::RowView& row);
// A relative time as the UI's record (the count clamped to the int range).
vellicast_ui::Ago ago_of(const hosts::RelativeTime& time);

// A problem line of the settings panel: a host file that could not be used
// (kinds 1 to 6), or a plain warning (kind 0).
vellicast_ui::ProblemRow problem_row(const connection_store::BookmarkProblem& problem);
vellicast_ui::ProblemRow problem_row(std::string_view warning);

}  // namespace vellicast::app::sidebar
