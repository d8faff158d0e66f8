#pragma once
// How long the engine's tests let a session take for what it must do at
// once, such as closing after Disconnect while a host floods it: from a few
// milliseconds to a quarter of a second (a 15 MiB clipboard being inflated)
// on a machine loaded to three times its cores, and several times that at
// moments; the bound leaves room for a machine far busier still (the figure
// each test prints is the measure). A session the flood held off would not
// close before the flood ended.

#include <chrono>

namespace vnc_test {

inline constexpr std::chrono::seconds kDisconnectBound{10};

}  // namespace vnc_test
