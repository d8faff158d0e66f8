// Files dragged between the desktop and a session: local files dropped on
// the picture become the session's drop commands (the host then asks for
// them and they are uploaded); a host's drag that leaves the picture
// becomes, for named items, the save card and a download into a folder the
// user picks, and for data a drag of that data from the window.

#include "logging/log.hpp"

#include <QByteArray>
#include <QDrag>
#include <QImage>
#include <QMimeData>
#include <QPixmap>
#include <QTimer>

#include <filesystem>
#include <system_error>

#include "app/drags.hpp"

#include "vellicast_ui/app_window.hpp"
#include "vnc_engine/item_name.hpp"

namespace vellicast::app {

namespace {

constexpr std::string_view kTarget = "vellicast::app";

namespace vnc_command = vnc_engine::session::vnc_command;
using Step = input::ExternalDragStep::Kind;
using saving::SaveError;

// The empty string after the switch is reached only by a value outside the enumeration; it sits
// there rather than in a default case, so compilers can still warn of an unhandled phase.
const char* phase_name(input::ExternalDrag kind) {
    switch (kind) {
        case input::ExternalDrag::Enter:
            return "enter";
        case input::ExternalDrag::Move:
            return "move";
        case input::ExternalDrag::Drop:
            return "drop";
        case input::ExternalDrag::Leave:
            return "leave";
    }
    return "";
}

const char* step_name(Step step) {
    switch (step) {
        case Step::Ignored:
            return "ignored";
        case Step::Entered:
            return "entered";
        case Step::Moved:
            return "moved";
        case Step::Dropped:
            return "dropped";
        case Step::Left:
            return "left";
    }
    return "";
}

QByteArray bytes_of(const std::vector<std::uint8_t>& data) {
    return QByteArray(reinterpret_cast<const char*>(data.data()),
                      static_cast<qsizetype>(data.size()));
}

}  // namespace

// local_item_name only serves as the test here: the names returned are the host's own spelling, in
// their order and with duplicates kept, because they go back to the session in ReceiveFiles.
std::vector<std::string> savable_items(const std::vector<std::string>& names, std::uint64_t tab) {
    std::vector<std::string> out;
    for (const auto& name : names) {
        auto local = vnc_engine::transfer::local_item_name(name);
        if (local) {
            out.push_back(name);
        } else {
            logging::warn(kTarget, "a dragged item whose name cannot be a file name was skipped",
                          logging::field("tab", tab), logging::field("why", local.error()));
        }
    }
    return out;
}

// A starter passed in is used as it is. Otherwise the default one captures window by reference, so
// the geometry must outlive it, and reaches this object through a lifetime link, because the
// drag's end is reported later from the event loop.
Drags::Drags(Tabs& tabs, input::Router& router, const WindowGeometry& window,
             vellicast_ui::AppWindowFacade* picker, WindowArea& area, const DialogLog& dialogs,
             LocalDragStarter start_local_drag)
    : tabs_(tabs),
      router_(router),
      window_(window),
      picker_(picker),
      area_(area),
      dialogs_(dialogs),
      start_local_drag_(std::move(start_local_drag)) {
    if (start_local_drag_) return;
    start_local_drag_ = [&window, drags = lifetime_.link(*this)](const LocalDrag& drag) {
        return start_data_drag(window.window(), drag,
                               [drags] { drags.with([](Drags& d) { d.local_drag_ended(); }); });
    };
}

// ---------------------------------------------------------------- files in

void Drags::external_drag(input::ExternalDrag kind, std::optional<std::pair<double, double>> at,
                          const std::vector<std::string>& paths) {
    input::Router& router = router_;
    // A call that arrives while another is still running is dropped. This test stands before Reset
    // is created, so the dropped call does not clear the flag of the outer one.
    if (in_external_drag_) return;
    in_external_drag_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{in_external_drag_};

    // Enter alone brings the paths and is checked against the selected tab's session. The later
    // phases rely on what Enter left behind.
    if (kind == input::ExternalDrag::Enter) {
        const Tab* tab = tabs_.selected_tab();
        const auto* vnc = tab && tab->snapshot ? tab->snapshot->vnc() : nullptr;
        // Only a session that takes drops hears of the drag at all.
        if (vnc == nullptr || !vnc->details.drag_available) return;
        // Kept for the whole drag because the Entered step below reads them, whichever phase the
        // router reports it for.
        dropped_paths_ = paths;
    } else if (dropped_paths_.empty() && router.external_drag == input::DragOver::None) {
        // With no paths and no drag known to the router there is nothing to follow, as after an
        // Enter that was turned down.
        return;
    }
    const input::ExternalDragStep step = kind == input::ExternalDrag::Move
                                             ? router.external_move(at)
                                             : router.external_drag_event(kind, at);
    // Plain moves are left out of the log, as they would flood it.
    if (step.kind != Step::Moved) {
        logging::debug(kTarget, "files dragged in", logging::field("phase", phase_name(kind)),
                       logging::field("step", step_name(step.kind)));
    }
    switch (step.kind) {
        // The paths go to the session as soon as the router reports the drag as entered, not at
        // the release; FinishDrop or CancelDrop later settles that same drop and carries no paths.
        case Step::Entered: {
            vnc_engine::session::DragContents contents;
            for (const auto& p : dropped_paths_) contents.paths.emplace_back(p);
            tabs_.send_vnc(vnc_command::DropOnServer{std::move(contents), step.x, step.y});
            break;
        }
        case Step::Dropped:
            tabs_.send_vnc(vnc_command::FinishDrop{step.x, step.y});
            break;
        case Step::Left:
            tabs_.send_vnc(vnc_command::CancelDrop{});
            break;
        case Step::Ignored:
        case Step::Moved:
            break;
    }
    // Runs after the switch, which may still need the paths, and for an ignored step too, so that
    // no paths outlive their drag.
    if (kind == input::ExternalDrag::Drop || kind == input::ExternalDrag::Leave) {
        dropped_paths_.clear();
    }
}

// ---------------------------------------------------------------- drags out

void Drags::take_drag_flags() {
    input::Router& router = router_;
    // Each flag is cleared before its command is sent, so one request by the router gives one
    // command. If both are set, the request goes out before the end.
    if (router.request_drag) {
        router.request_drag = false;
        tabs_.send_vnc(vnc_command::RequestDrag{});
    }
    if (router.end_drag) {
        router.end_drag = false;
        // An offer still waiting belongs to the drag that ends here; left in place, the next
        // pointer move would start it.
        pending_drag_.reset();
        tabs_.send_vnc(vnc_command::EndDrag{});
    }
}

// Reached from Qt's drag when it finishes, and directly from start_pending_local_drag once the
// save card holds the items.
void Drags::local_drag_ended() {
    input::Router& router = router_;
    router.over_picture = false;
    router.give_up_keyboard();
    // Either flag means the host has not yet been told. Both are cleared with the one EndDrag sent
    // here, so take_drag_flags does not send a second; with neither set nothing is sent.
    if (router.drag_requested || router.end_drag) {
        router.drag_requested = false;
        router.end_drag = false;
        tabs_.send_vnc(vnc_command::EndDrag{});
    }
}

void Drags::start_pending_local_drag(double x, double y) {
    input::Router& router = router_;
    if (!pending_drag_) return;
    // Taken out before any check, so an offer gets a single try, whatever comes of it.
    PendingDrag drag = std::move(*pending_drag_);
    pending_drag_.reset();
    const Tab* tab = tabs_.selected_tab();
    bool started = false;
    // The lowest button bit must still be held: session_buttons of 1 or 3 passes, 2 does not. The
    // offering tab must also still be the selected one, so an offer from tab 7 is dropped while
    // tab 3 is shown.
    if ((router.session_buttons & 1u) != 0 && tab != nullptr && tab->id == drag.tab &&
        window_.window() != nullptr) {
        if (!drag.drag.items.empty()) {
            // There is no promised-file drop here: the items are saved into
            // a folder the user picks on the save card.
            auto items = savable_items(drag.drag.items, tab->id);
            // If no name can be a file name, no card opens and the offer ends as not started.
            if (!items.empty()) {
                tabs_.open_save_prompt(
                    tab->id, saving::SavePrompt{std::move(items), save_folder_, SaveError::None});
                started = true;
            }
        } else {
            LocalDrag local{drag.drag.contents, drag.drag.image, x, y};
            started = start_local_drag_(local);
        }
    }
    logging::debug(kTarget, "local drag of the server's drag", logging::field("tab", drag.tab),
                   logging::field("started", started));
    // The end is only flagged here, not sent: this runs before the pointer move is routed, and
    // take_drag_flags sends EndDrag after it.
    if (!started) {
        router.over_picture = false;
        router.give_up_keyboard();
        if (router.drag_requested) {
            router.drag_requested = false;
            router.end_drag = true;
        }
        return;
    }
    // Only the card ends the host's drag at this point. A data drag is still to run, and
    // local_drag_ended follows from its ended callback.
    if (tab != nullptr && tab->save_prompt && !drag.drag.items.empty()) {
        // The host's drag is over once the card holds its items.
        local_drag_ended();
        const std::uint64_t id = tab->id;
        if (const auto index = tabs_.index_of(id)) tabs_.update_row(*index);
        area_.covers_changed();
    }
}

// True means that the drag has been queued, not that it has begun. On false nothing was queued and
// ended will not be called.
bool start_data_drag(QQuickWindow* window, const LocalDrag& drag, std::function<void()> ended) {
    if (window == nullptr) return false;
    // Belongs to this function until setMimeData hands it to the QDrag, so the way out without a
    // drag has to delete it.
    auto* data = new QMimeData;
    const auto& c = drag.contents;
    if (c.text) data->setText(QString::fromStdString(*c.text));
    if (c.png) data->setData("image/png", bytes_of(*c.png));
    if (c.tiff) data->setData("image/tiff", bytes_of(*c.tiff));
    if (c.rtf) data->setData("text/rtf", bytes_of(*c.rtf));
    // Contents with none of the four formats leave nothing to drag.
    if (data->formats().isEmpty()) {
        delete data;
        return false;
    }
    QPointer<QQuickWindow> target(window);
    // Copied because the queued call runs after this function has returned, when the caller's
    // LocalDrag may be gone; start_pending_local_drag passes a local variable.
    std::optional<std::vector<std::uint8_t>> image = drag.image;
    // The drag runs its own event loop: start it from the loop, not from
    // inside the event that asked for it.
    QTimer::singleShot(0, window, [target, data, image, ended = std::move(ended)] {
        if (!target) {
            delete data;
            return;
        }
        auto* qdrag = new QDrag(target.data());
        qdrag->setMimeData(data);
        if (image) {
            QImage picture;
            // An image that does not decode costs only the picture under the pointer; the drag
            // still runs.
            if (picture.loadFromData(bytes_of(*image), "PNG")) {
                qdrag->setPixmap(QPixmap::fromImage(picture));
                qdrag->setHotSpot(QPoint(16, 16));
            }
        }
        (void)qdrag->exec(Qt::CopyAction);
        // exec has returned, so the drag is over and ended may be called. The QDrag itself is
        // freed later, from the event loop.
        qdrag->deleteLater();
        if (ended) ended();
    });
    return true;
}

// ---------------------------------------------------------------- saving

bool Drags::receive_files(std::uint64_t id, const std::vector<std::string>& names,
                          const std::filesystem::path& folder) {
    const Tab* tab = tabs_.tab_by_id(id);
    if (tab == nullptr || !tab->session.is_vnc()) return false;
    auto items = savable_items(names, id);
    logging::info(kTarget, "receiving files from the server", logging::field("tab", id),
                  logging::field("files", items.size()));
    // Having nothing left to fetch counts as success, so save_into closes the card instead of
    // showing an error on it.
    if (items.empty()) return true;
    if (!tabs_.send_vnc_to(id, vnc_command::ReceiveFiles{std::move(items), folder, false})) {
        logging::warn(kTarget, "the session took no file request", logging::field("tab", id));
        return false;
    }
    return true;
}

// Either failure leaves the card open with its error and its items, so the user can try again.
// Only a request the session took closes the card and makes the folder the default for later ones.
void Drags::save_into(const Tab& tab, const std::filesystem::path& folder) {
    const std::uint64_t id = tab.id;
    std::error_code error;
    // The error code overload gives false for a missing or unreadable folder instead of throwing.
    if (!std::filesystem::is_directory(folder, error)) {
        tabs_.set_save_error(id, SaveError::FolderUnusable);
        if (const auto index = tabs_.index_of(id)) tabs_.update_row(*index);
        return;
    }
    // The request stays with the card until the session has taken it.
    if (!receive_files(id, tab.save_prompt->items, folder)) {
        tabs_.set_save_error(id, SaveError::NotTaken);
        if (const auto index = tabs_.index_of(id)) tabs_.update_row(*index);
        return;
    }
    // The card is closed before save_prompt_closed, which refreshes the row and the covers and
    // must find it gone.
    tabs_.close_save_prompt(id);
    save_folder_ = folder;
    save_prompt_closed(id);
}

void Drags::save_files(int index, bool choose_folder) {
    const Tab* found = tabs_.tab_of(index);
    if (found == nullptr || !found->save_prompt) return;
    const Tab& tab = *found;
    const auto& folder = tab.save_prompt->folder;
    std::error_code error;
    // Without a folder that still exists the picker opens, even if the user did not ask to choose.
    if (!choose_folder && folder && std::filesystem::is_directory(*folder, error)) {
        // Has to be a copy: folder refers into the save card, which save_into closes before it
        // stores the path in save_folder_.
        const std::filesystem::path target = *folder;
        save_into(tab, target);
        return;
    }
    pick_folder(tab.id);
}

void Drags::pick_folder(std::uint64_t id) {
    // Set before the picker opens, as folder_chosen gets only a path and finds the tab through
    // this. A later request for another tab replaces it.
    picking_for_ = id;
    vellicast_ui::AppWindowFacade* window = picker_.data();
    if (window == nullptr) {
        logging::warn(kTarget, "no folder picker on this platform; dragged files are not saved");
        return;
    }
    // The picker starts in the card's own folder, else in the last one saved to, else with an
    // empty string.
    const Tab* tab = tabs_.tab_by_id(id);
    const std::optional<std::filesystem::path>& start =
        tab && tab->save_prompt && tab->save_prompt->folder ? tab->save_prompt->folder
                                                            : save_folder_;
    window->choose_folder(start ? QString::fromStdString(start->string()) : QString());
}

void Drags::folder_chosen(const std::filesystem::path& folder) {
    const auto id = picking_for_;
    // Cleared first, so one request takes one answer. The tab or its card may have gone while the
    // picker was open, and the answer is then ignored.
    picking_for_.reset();
    const Tab* tab = id ? tabs_.tab_by_id(*id) : nullptr;
    if (tab == nullptr || !tab->save_prompt) return;
    // Stored on the card before saving, so that if save_into fails a plain save can use the same
    // folder again.
    tabs_.set_save_folder(tab->id, folder);
    save_into(*tab, folder);
}

// Sends nothing to the session: the host's drag was already ended when the card opened, and no
// files have been requested yet.
void Drags::cancel_save(int index) {
    const Tab* found = tabs_.tab_of(index);
    if (found == nullptr || !found->save_prompt) return;
    const std::uint64_t id = found->id;
    tabs_.close_save_prompt(id);
    logging::info(kTarget, "saving dragged files cancelled", logging::field("tab", id));
    save_prompt_closed(id);
}

void Drags::save_prompt_closed(std::uint64_t id) {
    input::Router& router = router_;
    // Both are read before covers_changed, for the log's state before the change; DialogLog reads
    // the buttons again for grabbed_after.
    const bool over = router.pointer_owned();
    const bool grabbed = router.session_buttons != 0;
    if (const auto index = tabs_.index_of(id)) tabs_.update_row(*index);
    area_.covers_changed();
    dialogs_.log("save prompt", false, over, grabbed);
}

}  // namespace vellicast::app
