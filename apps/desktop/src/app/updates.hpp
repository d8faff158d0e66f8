// The application side of self-update, on the UI thread: the check at start
// and on request, the kept offer, the download on request, every update
// event turned into the Updates global that the update card shows, and the
// relaunch recorded once the update is installed.
#pragma once

#include <QPointer>

#include <functional>
#include <optional>

#include "app/ui_link.hpp"
#include "updater/update.hpp"
#include "vellicast_ui/codes.hpp"

namespace vellicast_ui {
class Updates;
}

namespace vellicast::app::updates {

// This build's update settings: its version, the deployment's base address
// and key (build options), this platform's target and the running program.
updater::Settings build_settings();

// What the update side needs of the application around it.
struct Hooks {
    // The card was shown or hidden (the covers follow, and it is logged).
    std::function<void(bool shown)> card_changed;
    // The update is installed: the sessions end and the event loop quits.
    std::function<void()> installed;
    // Starts a check or a download off the UI thread; tests replace them.
    std::function<void(updater::Settings, updater::EventSink)> check = updater::check;
    std::function<void(updater::Offer, updater::EventSink)> fetch = updater::fetch;
};

// The update state of the application.
class Updates {
  public:
    Updates(vellicast_ui::Updates* global, updater::Settings settings, Hooks hooks);

    // Once at start: the global's fixed values, the check.
    void start();
    // The user's update actions (update_actions.hpp) reach this side only
    // once it has started.
    bool started() const { return started_; }
    void begin_check();
    void set_phase(vellicast_ui::codes::UpdatePhase phase);
    void set_card(bool shown);
    void event(updater::UpdateEvent event);
    void failed(updater::Stage stage, const std::string& text);
    // The handlers of the user's update actions (and of the menu command).
    void check_requested();
    void close_requested();
    void install();

    vellicast_ui::codes::UpdatePhase phase() const { return phase_; }
    bool card_shown() const { return card_shown_; }
    const std::optional<updater::Offer>& offer() const { return offer_; }

  private:
    // Hands an event to the UI thread, where this update side takes it;
    // dropped when the event loop is gone. Never blocks.
    updater::EventSink sink();

    QPointer<vellicast_ui::Updates> global_;
    updater::Settings settings_;
    Hooks hooks_;
    std::optional<updater::Offer> offer_;
    vellicast_ui::codes::UpdatePhase phase_ = vellicast_ui::codes::UpdatePhase::Idle;
    bool card_shown_ = false;
    bool started_ = false;
    UiLifetime lifetime_;
};

}  // namespace vellicast::app::updates
