// Where saved hosts and recent sessions changed off the UI thread are shown:
// the sidebar's host list takes them on the UI thread.
#pragma once

#include <vector>

#include "connection_store/profile.hpp"
#include "connection_store/recent.hpp"

namespace vellicast::app {

class SavedHosts {
  public:
    // A saved host as a keeper or the outcome job saved it.
    virtual void saved_profile(connection_store::ConnectionProfile profile) = 0;
    // The recent sessions as the outcome job or a clear left them.
    virtual void recent_sessions(std::vector<connection_store::RecentSession> sessions) = 0;

  protected:
    ~SavedHosts() = default;
};

}  // namespace vellicast::app
