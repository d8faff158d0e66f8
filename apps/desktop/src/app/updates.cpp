/*
 * Drives the self-update as a state machine on the UI thread and mirrors its phase, progress and
 * errors into the window's update object. Checking and downloading are handed to hooks, which
 * report back through a sink; the sink posts each event to the UI loop, where event() moves the
 * phase on. A found offer is kept until install() passes it to the fetch hook. The current phase
 * decides which requests are accepted, so it is set before a hook starts work. The check and fetch
 * hooks are called without a test and must be set, while the other two may be left empty.
 */
#include "logging/log.hpp"

#include "app/updates.hpp"

#include <QObject>
#include <QString>

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <type_traits>
#include <variant>

#include "app/version.hpp"
#include "vellicast_ui/updates.hpp"

#ifndef VELLICAST_UPDATE_BASE_URL
// Used only when the build does not define the macro itself.
#define VELLICAST_UPDATE_BASE_URL ""
#endif
#ifndef VELLICAST_UPDATE_PUBLIC_KEY
#define VELLICAST_UPDATE_PUBLIC_KEY ""
#endif

namespace vellicast::app::updates {

namespace {

constexpr std::string_view kTarget = "vellicast::app::updates";
using vellicast_ui::codes::UpdatePhase;
using vellicast_ui::codes::UpdateStage;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

updater::Settings build_settings() {
    updater::Settings s;
    s.running_version = kVersion;
    s.base_url = VELLICAST_UPDATE_BASE_URL;
    s.target = fmt::format("{}-{}", kOs, kArch);
    s.public_key = VELLICAST_UPDATE_PUBLIC_KEY;
    std::error_code ec;
    // With the error code overload a failed read gives an empty path instead of an exception.
    s.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    s.user_agent = fmt::format("vellicast-updater/{}", kVersion);
    return s;
}

// The sink may be called from any thread and may outlive this object: it holds a link, not a
// reference, and an event that arrives after destruction is dropped.
updater::EventSink Updates::sink() {
    return [updates = lifetime_.link(*this)](updater::UpdateEvent event) {
        (void)updates.post(
            [event = std::move(event)](Updates& self) mutable { self.event(std::move(event)); });
    };
}

Updates::Updates(vellicast_ui::Updates* global, updater::Settings settings, Hooks hooks)
    : global_(global), settings_(std::move(settings)), hooks_(std::move(hooks)) {}

// Only the first call has an effect; later checks come through check_requested().
void Updates::start() {
    if (started_) return;
    started_ = true;
    if (vellicast_ui::Updates* g = global_.data()) {
        g->set_enabled(true);
        g->set_current_version(q(settings_.running_version));
    }
    begin_check();
}

void Updates::begin_check() {
    logging::info(kTarget, "checking for updates",
                  logging::field("version", settings_.running_version));
    // Leaving the resting phases first keeps check_requested() from starting a second check beside
    // this one.
    set_phase(UpdatePhase::Checking);
    hooks_.check(settings_, sink());
}

// The phase is kept here as well, so the rules hold even when the UI object is gone.
void Updates::set_phase(UpdatePhase phase) {
    phase_ = phase;
    if (vellicast_ui::Updates* g = global_.data()) g->set_phase(phase);
}

void Updates::set_card(bool shown) {
    // The hook hears only real changes, not repeated requests for the same state.
    if (card_shown_ == shown) return;
    card_shown_ = shown;
    if (vellicast_ui::Updates* g = global_.data()) g->set_visible(shown);
    if (hooks_.card_changed) hooks_.card_changed(shown);
}

void Updates::event(updater::UpdateEvent event) {
    std::visit(
        [this](auto& e) {
            using T = std::decay_t<decltype(e)>;
            vellicast_ui::Updates* g = global_.data();
            if constexpr (std::is_same_v<T, updater::CheckFinished>) {
                if (e.offer) {
                    logging::info(kTarget, "an update is available",
                                  logging::field("version", e.offer->version));
                    // The offer's text is read before the offer is moved away below.
                    if (g != nullptr) {
                        g->set_version(q(e.offer->version));
                        g->set_notes(q(e.offer->notes.value_or("")));
                    }
                    // Stored before the phase changes, because install() needs both the offer and
                    // Available.
                    offer_ = std::move(e.offer);
                    set_phase(UpdatePhase::Available);
                    set_card(true);
                } else {
                    logging::info(kTarget, "no update is available");
                    set_phase(UpdatePhase::UpToDate);
                }
            } else if constexpr (std::is_same_v<T, updater::Progress>) {
                if (g != nullptr) g->set_progress(e.percent);
            } else if constexpr (std::is_same_v<T, updater::Downloaded>) {
                set_phase(UpdatePhase::Installing);
            } else if constexpr (std::is_same_v<T, updater::Installed>) {
                logging::info(kTarget, "the update is installed",
                              logging::field("bundle", e.bundle.string()));
                // Recorded first, so that the hook already finds the relaunch noted. The phase
                // stays Installing, which keeps the card from being closed.
                updater::record_relaunch(e.bundle);
                if (hooks_.installed) hooks_.installed();
            } else if constexpr (std::is_same_v<T, updater::Failed>) {
                failed(e.stage, e.text);
            }
        },
        event);
}

void Updates::failed(updater::Stage stage, const std::string& text) {
    logging::warn(kTarget, fmt::format("the update failed: {}", text),
                  logging::field("stage", updater::stage_name(stage)));
    // A failed check is shown only if the card is open: with it closed the phase returns to Idle,
    // with it open it becomes Failed. Failures of later stages are always shown.
    if (stage != updater::Stage::Check || card_shown_) {
        if (vellicast_ui::Updates* g = global_.data()) {
            // The cast needs both stage enums to keep the same numeric values.
            g->set_stage(static_cast<UpdateStage>(stage));
            // The one failure that is this build's own, not the network's or
            // a server's: said in the user's language.
            g->set_error(text == updater::kNoUpdateServer
                             ? g->translator().text(u"this build has no update server")
                             : q(text));
        }
        set_phase(UpdatePhase::Failed);
    } else {
        // The check at start without a network: nothing to show.
        set_phase(UpdatePhase::Idle);
    }
}

void Updates::check_requested() {
    if (phase_ == UpdatePhase::Idle || phase_ == UpdatePhase::UpToDate ||
        phase_ == UpdatePhase::Failed)
        begin_check();
    // Opens the card in every phase, so a check already running will now show its failure. Even a
    // check that fails at once is handled after this, since its event is queued.
    set_card(true);
}

void Updates::close_requested() {
    // The card stays up while a download or installation runs.
    if (phase_ == UpdatePhase::Downloading || phase_ == UpdatePhase::Installing) return;
    set_card(false);
}

void Updates::install() {
    if (phase_ != UpdatePhase::Available || !offer_) return;
    // The hook gets a copy, so the stored offer stays whole.
    updater::Offer offer = *offer_;
    logging::info(kTarget, "downloading the update", logging::field("version", offer.version));
    // Replaces the percentage left from an earlier download until the first progress event
    // arrives.
    if (vellicast_ui::Updates* g = global_.data()) g->set_progress(-1);
    set_phase(UpdatePhase::Downloading);
    hooks_.fetch(std::move(offer), sink());
}

}  // namespace vellicast::app::updates
