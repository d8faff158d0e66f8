// Fakes of the application's side of the controllers QML calls: each
// records its calls with their arguments, by method name, in order.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <cstddef>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vellicast_ui/app_window.hpp"
#include "vellicast_ui/area_reports.hpp"
#include "vellicast_ui/host_actions.hpp"
#include "vellicast_ui/prompt_answers.hpp"
#include "vellicast_ui/session_controls.hpp"
#include "vellicast_ui/update_actions.hpp"
#include "vellicast_ui/window_commands.hpp"

namespace vellicast_ui::testing {

// Serves as a second base of the recording classes: each override passes its own name and
// arguments to record(). All methods of one object share a single list, so a test can check the
// order between methods as well as the calls of one. CallSpy and CallRecorder keep only a
// reference to this log and a start position in it.
class CallLog {
  public:
    struct Call {
        std::string name;
        QVariantList args;
    };

    // Calls of one method, in order.
    std::vector<QVariantList> calls_of(const std::string& name) const {
        // An unknown name gives an empty list, the same as a method that was not called, so a
        // misspelt name passes for silence.
        std::vector<QVariantList> out;
        for (const Call& c : calls_) {
            if (c.name == name) out.push_back(c.args);
        }
        return out;
    }
    // The methods called, in order.
    std::vector<std::string> callback_names() const {
        std::vector<std::string> out;
        for (const Call& c : calls_) out.push_back(c.name);
        return out;
    }
    // This is the live list, not a copy: a later record() can move its storage, so don't keep
    // iterators or element references across calls.
    const std::vector<Call>& calls() const { return calls_; }
    // Leaves answer in place and does not move the start positions held by CallSpy or CallRecorder
    // objects; call their clear() after this one, or they go on counting from the old length.
    void clear() { calls_.clear(); }

    // The application's answer to a call, if a test wants one (a panel
    // closed as asked, say); after the call is recorded.
    std::function<void(const Call&)> answer;

  protected:
    // The name is written out by hand in each override and must match what the tests look up,
    // since nothing ties the string to the method.
    void record(std::string name, QVariantList args = {}) {
        calls_.push_back({std::move(name), std::move(args)});
        // Runs after the push, so the answer already finds its own call in the log. It gets a
        // reference into calls_: an answer that leads to another call on the same object must copy
        // what it needs first, because the next push may move the list.
        if (answer) answer(calls_.back());
    }

  private:
    std::vector<Call> calls_;
};

// One method's calls from the moment this is made, the way a QSignalSpy
// shows a signal's.
class CallSpy {
  public:
    // from_ is computed from name_, not from the parameter that was just moved out, which works
    // because members are initialised in the order they are declared: log_, name_, from_. Keep
    // that order.
    CallSpy(const CallLog& log, std::string name)
        : log_(log), name_(std::move(name)), from_(log.calls_of(name_).size()) {}
    // With two calls before the spy was made and three after it, the log holds five and from_ is
    // 2, so this gives 3.
    int count() const { return static_cast<int>(log_.calls_of(name_).size() - from_); }
    // The index counts from the spy's start: with from_ at 2, at(0) is the method's third call in
    // the log. An index past the end throws std::out_of_range.
    QVariantList at(int i) const {
        return log_.calls_of(name_).at(from_ + static_cast<std::size_t>(i));
    }
    // Looks at the whole log without regard to from_ and needs at least one call of the method
    // there, so check count() first.
    QVariantList last() const { return log_.calls_of(name_).back(); }
    // Only moves this spy's start; the log and other spies on it keep their calls.
    void clear() { from_ = log_.calls_of(name_).size(); }

  private:
    // Held by reference, so the log has to outlive the spy.
    const CallLog& log_;
    std::string name_;
    std::size_t from_;
};

// Every call of a log from the moment this is made, the way a recorder
// of an object's signals shows them; in the order they came.
class CallRecorder {
  public:
    // Unlike CallSpy's, this position counts the calls of all methods together.
    explicit CallRecorder(const CallLog& log) : log_(log), from_(log.calls().size()) {}
    std::vector<CallLog::Call> calls() const {
        // Copies the tail of the log, so the result stays valid while more calls come in. The
        // start is kept as an index because an iterator would not survive the vector growing.
        return {log_.calls().begin() + static_cast<std::ptrdiff_t>(from_), log_.calls().end()};
    }
    std::vector<QVariantList> calls_of(const std::string& name) const {
        std::vector<QVariantList> out;
        for (const CallLog::Call& c : calls()) {
            if (c.name == name) out.push_back(c.args);
        }
        return out;
    }
    std::vector<std::string> callback_names() const {
        std::vector<std::string> out;
        for (const CallLog::Call& c : calls()) out.push_back(c.name);
        return out;
    }
    // Skips what has come so far without erasing it, so others reading the same log are not
    // disturbed.
    void clear() { from_ = log_.calls().size(); }

  private:
    const CallLog& log_;
    std::size_t from_;
};

// Each call is stored with the tab first and the new value second, which is the order a test must
// use in the list it compares with.
class RecordingSessionControls final : public SessionControls, public CallLog {
  public:
    RecordingSessionControls() : SessionControls(nullptr) {}
    void set_display(int tab, int index) override { record("set_display", {tab, index}); }
    void set_quality(int tab, int index) override { record("set_quality", {tab, index}); }
    void set_keyboard(int tab, int index) override { record("set_keyboard", {tab, index}); }
    void set_curtain(int tab, bool on) override { record("set_curtain", {tab, on}); }
    void set_view_only(int tab, bool on) override { record("set_view_only", {tab, on}); }
    void send_ctrl_alt_del(int tab) override { record("send_ctrl_alt_del", {tab}); }
    void cancel_transfer(int tab, int transfer) override {
        record("cancel_transfer", {tab, transfer});
    }
};

class RecordingPromptAnswers final : public PromptAnswers, public CallLog {
  public:
    RecordingPromptAnswers() : PromptAnswers(nullptr) {}
    // The five arguments keep the parameter order: the password is entry 3 and the save flag entry
    // 4 of the recorded list.
    void submit_sign_in(int tab, int method, const QString& account, const QString& password,
                        bool save) override {
        record("submit_sign_in", {tab, method, account, password, save});
    }
    void cancel_sign_in(int tab) override { record("cancel_sign_in", {tab}); }
    void answer_join_choice(int tab, const QString& choice) override {
        record("answer_join_choice", {tab, choice});
    }
    void cancel_join_choice(int tab) override { record("cancel_join_choice", {tab}); }
    void answer_certificate(int tab, bool accept) override {
        record("answer_certificate", {tab, accept});
    }
    void cancel_certificate(int tab) override { record("cancel_certificate", {tab}); }
    void dismiss_failure(int tab) override { record("dismiss_failure", {tab}); }
    void reconnect_failure(int tab) override { record("reconnect_failure", {tab}); }
    void save_files(int tab, bool choose_folder) override {
        record("save_files", {tab, choose_folder});
    }
    void cancel_save(int tab) override { record("cancel_save", {tab}); }
};

// Records every command, but hands on only the three that act on the window itself: dragging,
// caption actions and full screen. Closing a tab stays a record, and selecting one goes to
// on_select_tab.
class RecordingWindowCommands final : public WindowCommands, public CallLog {
  public:
    RecordingWindowCommands() : WindowCommands(nullptr) {}
    // The application's answer to a selection, if a test wants one.
    std::function<void(int)> on_select_tab;
    // The window whose window-system glue gets the window's commands, as
    // the application hands them on; none: they are only recorded.
    AppWindowFacade* window = nullptr;

    void select_tab(int tab) override {
        // The record comes first, so a general answer runs before on_select_tab, and both find the
        // call already in the log.
        record("select_tab", {tab});
        if (on_select_tab) on_select_tab(tab);
    }
    void close_tab(int tab) override { record("close_tab", {tab}); }
    void drag_window() override {
        record("drag_window");
        // Handed on after recording, so whatever the window does in return is logged behind the
        // command that caused it.
        if (window != nullptr) window->drag_window();
    }
    void caption_action(int action) override {
        record("caption_action", {action});
        if (window != nullptr) window->caption_action(action);
    }
    void toggle_full_screen() override {
        record("toggle_full_screen");
        if (window != nullptr) window->toggle_full_screen();
    }
};

class RecordingAreaReports final : public AreaReports, public CallLog {
  public:
    RecordingAreaReports() : AreaReports(nullptr) {}
    void area_resized() override { record("area_resized"); }
    // The four numbers are stored as x, y, width, height, not as a QRectF, so a test reads them
    // one by one.
    void toolbar_changed(qreal x, qreal y, qreal width, qreal height) override {
        record("toolbar_changed", {x, y, width, height});
    }
    void transfers_rect(qreal x, qreal y, qreal width, qreal height) override {
        record("transfers_rect", {x, y, width, height});
    }
    void transfers_closed() override { record("transfers_closed"); }
    void strip_changed() override { record("strip_changed"); }
    void popup_changed() override { record("popup_changed"); }
};

// Methods without parameters record an empty list, so for those a test can check only the name,
// the count and the order.
class RecordingHostActions final : public HostActions, public CallLog {
  public:
    RecordingHostActions() : HostActions(nullptr) {}
    void select(const QString& key) override { record("select", {key}); }
    void activate(const QString& key) override { record("activate", {key}); }
    void submit(const QString& text) override { record("submit", {text}); }
    void edited(const QString& text) override { record("edited", {text}); }
    void move(int delta) override { record("move", {delta}); }
    void set_filter(int index) override { record("set_filter", {index}); }
    void header_action(const QString& key) override { record("header_action", {key}); }
    void new_host() override { record("new_host"); }
    void edit(const QString& key) override { record("edit", {key}); }
    void save_editor() override { record("save_editor"); }
    void cancel_editor() override { record("cancel_editor"); }
    void protocol_chosen(int index) override { record("protocol_chosen", {index}); }
    void choice(const QString& key, int index) override { record("choice", {key, index}); }
    // Every switch shares this one name; the key in entry 0 tells them apart, so filter on it
    // before counting. The same holds for choice().
    void toggle(const QString& key, bool on) override { record("toggle", {key, on}); }
    void forget_certificate() override { record("forget_certificate"); }
    void remove_password() override { record("remove_password"); }
    void forget() override { record("forget"); }
    void cancel_forget() override { record("cancel_forget"); }
    void confirm_forget() override { record("confirm_forget"); }
    void open_settings() override { record("open_settings"); }
    void close_settings() override { record("close_settings"); }
    void set_discovery(bool on) override { record("set_discovery", {on}); }
    void set_check_rdp_port(bool on) override { record("set_check_rdp_port", {on}); }
    void set_verbose_logging(bool on) override { record("set_verbose_logging", {on}); }
    void set_force_h264(bool on) override { record("set_force_h264", {on}); }
    void reveal_logs() override { record("reveal_logs"); }
};

// CallSpy objects in the update card test find their calls under the names "close" and "install"
// used here.
class RecordingUpdateActions final : public UpdateActions, public CallLog {
  public:
    RecordingUpdateActions() : UpdateActions(nullptr) {}
    void check() override { record("check"); }
    void install() override { record("install"); }
    void close() override { record("close"); }
};

}  // namespace vellicast_ui::testing
