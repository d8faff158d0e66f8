// The debug line of a dialog, card or panel opening or closing over the
// window, with the tabs and who had the pointer and its buttons: what a
// report of input lost to a dialog needs.
#pragma once

#include <string_view>

#include "input/router.hpp"

namespace vellicast::app {

class Tabs;

class DialogLog {
  public:
    DialogLog(const Tabs& tabs, const input::Router& router) : tabs_(tabs), router_(router) {}

    // `over_picture` and `grabbed` as they were before the dialog changed.
    void log(std::string_view dialog, bool open, bool over_picture, bool grabbed) const;
    // The same with the pointer as it is now.
    void log(std::string_view dialog, bool open) const;

  private:
    const Tabs& tabs_;
    const input::Router& router_;
};

}  // namespace vellicast::app
