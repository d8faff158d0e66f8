// The application menu of the title bar and its observers of the window:
// full screen, the menu opening and closing.

#include <QCoreApplication>
#include <QGuiApplication>

#include <algorithm>

#include "app/menu.hpp"

#include "platform/linux_window.hpp"
#include "vellicast_ui/app_window.hpp"
#include "vellicast_ui/codes.hpp"
#include "vellicast_ui/edit_menu.hpp"
#include "vellicast_ui/host_actions.hpp"
#include "vellicast_ui/hosts.hpp"
#include "vellicast_ui/menu_bar.hpp"
#include "vellicast_ui/menu_text.hpp"
#include "vellicast_ui/window_commands.hpp"

namespace vellicast::app {

namespace lm = platform::linux_menu;

namespace {

// The product name titles the application menu in every language.
constexpr const char* kProductName = "Vellicast";

// Copies the view into a std::string first, because QObject::property() takes a null-terminated
// name and a string_view need not end in one. A name the object has no property for gives an
// invalid QVariant, and so an empty title.
QString title_of(const QObject& texts, std::string_view property) {
    const std::string name(property);
    return texts.property(name.c_str()).toString();
}

}  // namespace

// The four UI objects are kept as QPointers, which turn null when the object is destroyed, so each
// use tests them again. The others are plain references and must outlive the menu. The menu bar
// exists from here on, but has no columns until install_menu() runs.
Menu::Menu(Uses uses, const WindowGeometry& geometry, Tabs& tabs, updates::Updates& updates,
           input::Router& router, WindowArea& area, RemotePointer& pointer)
    : facade_(uses.window),
      menu_text_(uses.menu_text),
      edit_menu_(uses.edit_menu),
      hosts_(uses.hosts),
      window_(geometry),
      tabs_(tabs),
      updates_(updates),
      router_(router),
      area_(area),
      pointer_(pointer),
      menu_bar_(std::make_unique<vellicast_ui::MenuBar>()) {}

// The window observer has the window as its context and captures this menu. A window that outlives
// the menu would otherwise call into a destroyed object.
Menu::~Menu() {
    for (const QMetaObject::Connection& c : observers_) QObject::disconnect(c);
}

// An item's number is its index in this list. Untitled items are skipped and take no number: for
// the titles "A", "" and "B", A is 0 and B is 1. The pointers lead into the table of lm::menus(),
// so they hold only as long as that table stays in place.
std::vector<const lm::MenuItem*> Menu::menu_items() {
    std::vector<const lm::MenuItem*> items;
    for (const lm::Menu& menu : lm::menus()) {
        for (const lm::MenuItem& item : menu.items) {
            if (!item.title.empty()) items.push_back(&item);
        }
    }
    return items;
}

void Menu::install_menu() {
    // The titles are read once, in the UI's language.
    std::optional<vellicast_ui::MenuText> english;
    const QObject* texts = menu_text_.data();
    // The fallback is built inside the optional declared above, so it lives until the function
    // returns and `texts` stays valid throughout the loops.
    if (texts == nullptr) texts = &english.emplace(vellicast_ui::i18n::Translator());
    QVector<vellicast_ui::MenuColumn> columns;
    // Runs on across the columns instead of restarting in each. With three titled items in the
    // first menu, the first titled item of the second gets 3. It must count exactly the items
    // menu_items() keeps, or a pick would run a different item.
    int number = 0;
    for (const lm::Menu& menu : lm::menus()) {
        vellicast_ui::MenuColumn column;
        column.title =
            menu.title.empty() ? QString::fromLatin1(kProductName) : title_of(*texts, menu.title);
        for (const lm::MenuItem& item : menu.items) {
            vellicast_ui::MenuEntry entry;
            if (!item.title.empty()) {
                entry.title = title_of(*texts, item.title);
                entry.shortcut = QString::fromStdString(lm::shortcut_text(item));
                entry.item = number++;
            }
            // An untitled item is appended too, with the entry's default values: it keeps its
            // place in the column but uses up no number.
            column.entries.append(entry);
        }
        columns.append(column);
    }
    menu_bar_->set_menus(columns);
    // The menu bar is the menu's own: the connection goes with it.
    QObject::connect(menu_bar_.get(), &vellicast_ui::MenuBar::triggered, menu_bar_.get(),
                     [this](int item) { menu_item(item); });
    validate_menu();
}

// Built afresh on each call, so it can't go stale. Without the facade or the window the default
// state is returned, with nothing else filled in.
lm::MenuState Menu::menu_state() const {
    lm::MenuState state;
    vellicast_ui::AppWindowFacade* facade = facade_.data();
    if (facade == nullptr || window_.window() == nullptr) return state;
    state.window = true;
    state.full_screen = facade->state().full_screen();
    if (const vellicast_ui::EditMenu* edit = edit_menu_.data()) {
        state.focused_fields = edit->focused_fields();
    }
    if (const vellicast_ui::Hosts* hosts = hosts_.data()) {
        state.host_selected = !hosts->selected_key().isEmpty();
    }
    state.current_tab = facade->state().current_tab();
    state.tab_count = std::min(tabs_.tab_rows().rowCount(), 2147483647);
    return state;
}

void Menu::validate_menu() {
    if (!menu_bar_) return;
    const lm::MenuState state = menu_state();
    QVector<bool> enabled;
    // One flag per numbered item, in number order: position 2 belongs to the item that
    // menu_item(2) would run.
    for (const lm::MenuItem* item : menu_items()) enabled.append(lm::enabled(*item, state));
    menu_bar_->set_enabled(enabled);
}

void Menu::menu_item(int number) {
    const std::vector<const lm::MenuItem*> items = menu_items();
    if (number < 0 || static_cast<std::size_t>(number) >= items.size()) return;
    const lm::MenuItem& item = *items[static_cast<std::size_t>(number)];
    // Checked against the state of this moment, since the tabs or the selected host may have
    // changed after the flags were last sent to the menu bar.
    if (!lm::enabled(item, menu_state())) return;
    if (item.action) act(*item.action);
    if (item.window_action) window_action(*item.window_action);
}

void Menu::act(lm::MenuAction action) {
    vellicast_ui::AppWindowFacade* facade = facade_.data();
    if (facade == nullptr || window_.window() == nullptr) return;
    const lm::MenuState state = menu_state();
    using A = lm::MenuAction;
    // The host items ask what the sidebar's buttons ask, of the same
    // installed actions; without the Hosts global there are none.
    vellicast_ui::HostActions* host_actions =
        hosts_ != nullptr ? vellicast_ui::HostActions::installed() : nullptr;
    switch (action) {
        case A::Undo:
        case A::Redo:
        case A::Cut:
        case A::Copy:
        case A::Paste:
        case A::SelectAll:
            if (vellicast_ui::EditMenu* edit = edit_menu_.data()) {
                // The cast relies on lm::code() giving these six actions the same values as
                // codes::EditAction; change the two together.
                edit->request(static_cast<vellicast_ui::codes::EditAction>(lm::code(action)));
            }
            break;
        case A::CheckForUpdates:
            updates_.check_requested();
            break;
        case A::OpenSettings:
            if (host_actions != nullptr) host_actions->open_settings();
            break;
        case A::NewHost:
            if (host_actions != nullptr) host_actions->new_host();
            break;
        case A::EditHost:
            // hosts_ needs no test of its own here: host_actions is non-null only if hosts_ was.
            if (host_actions != nullptr) host_actions->edit(hosts_->selected_key());
            break;
        case A::FindHost:
            facade->state().show_and_search();
            break;
        case A::CloseTab:
            // The index is signed and negative when there is no current tab. Cast unchecked, -1
            // would become a huge tab index.
            if (state.current_tab >= 0)
                tabs_.close_tab(static_cast<std::size_t>(state.current_tab));
            break;
        case A::PreviousTab:
        case A::NextTab:
            if (const auto next = lm::neighbour_tab(action, state)) {
                tabs_.select_tab(static_cast<std::size_t>(*next));
            }
            break;
        case A::ToggleSidebar:
            facade->state().toggle_sidebar();
            break;
        case A::About:
            if (menu_bar_) menu_bar_->show_about();
            break;
    }
}

void Menu::window_action(lm::WindowAction action) {
    vellicast_ui::AppWindowFacade* facade = facade_.data();
    if (facade == nullptr || window_.window() == nullptr) return;
    // The menu asks what the title bar's buttons ask, of the same commands.
    vellicast_ui::WindowCommands* commands = vellicast_ui::WindowCommands::installed();
    using W = lm::WindowAction;
    switch (action) {
        case W::Hide:
        case W::Minimize:
            if (commands != nullptr)
                commands->caption_action(int(vellicast_ui::codes::CaptionButton::Minimize));
            break;
        case W::Zoom:
            if (commands != nullptr)
                commands->caption_action(int(vellicast_ui::codes::CaptionButton::Maximize));
            break;
        case W::CloseWindow:
            if (commands != nullptr)
                commands->caption_action(int(vellicast_ui::codes::CaptionButton::Close));
            break;
        case W::ToggleFullScreen:
            if (commands != nullptr) commands->toggle_full_screen();
            break;
        case W::Quit:
            QCoreApplication::quit();
            break;
        case W::HideOthers:
        case W::ShowAll:
        case W::BringAllToFront:
            break;
    }
}

void Menu::menu_tracking(bool begin) {
    input::Router& router = router_;
    // Set before the calls below, so that whatever they read from the router already reflects the
    // menu's new state.
    router.menu_open = begin;
    if (begin) {
        // What was pressed on the UI before stays with the menu.
        router.ui_buttons = 0;
        router.give_up_keyboard();
        validate_menu();
        // The open menu lies over the whole window.
        area_.covers_changed();
        return;
    }
    area_.covers_changed();
    // The pointer rests over the picture the menu covered: it is the
    // session's again, and with it the keyboard of a focused window.
    if (!router.over_picture && router.recheck_pointer()) {
        // A window without focus gets the pointer back but leaves the keyboard alone.
        if (router.focused) router.take_keyboard();
        // The cursor shape is set anew only on the next turn of the event loop, while
        // place_pointer() at once hides the drawn pointer if the session owns the pointer again.
        pointer_.pointer_crossed();
        pointer_.place_pointer();
    }
}

void Menu::chrome_changed() {
    QQuickWindow* window = window_.window();
    if (window == nullptr) return;
    const platform::linux_window::Chrome chrome = platform::linux_window::chrome(window);
    area_.set_chrome(chrome.full_screen, chrome.inset);
}

// Can be called again, for instance once a window exists: the old connections are dropped first,
// so no change is handled twice. Without a window only the menu bar is observed.
void Menu::observe_window() {
    for (const QMetaObject::Connection& c : observers_) QObject::disconnect(c);
    observers_.clear();
    if (menu_bar_) {
        observers_.push_back(
            QObject::connect(menu_bar_.get(), &vellicast_ui::MenuBar::trackingChanged,
                             menu_bar_.get(), [this] { menu_tracking(menu_bar_->tracking()); }));
    }
    if (QQuickWindow* window = window_.window()) {
        observers_.push_back(QObject::connect(window, &QWindow::windowStateChanged, window,
                                              [this] { chrome_changed(); }));
    }
}

}  // namespace vellicast::app
