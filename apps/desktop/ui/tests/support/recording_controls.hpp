// Fakes of the application's side of the controllers QML calls: each
// records its calls with their arguments, by method name, in order.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <string>
#include <utility>
#include <vector>

#include "vellicast_ui/prompt_answers.hpp"
#include "vellicast_ui/session_controls.hpp"

namespace vellicast_ui::testing {

class CallLog {
  public:
    struct Call {
        std::string name;
        QVariantList args;
    };

    // Calls of one method, in order.
    std::vector<QVariantList> calls_of(const std::string& name) const {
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
    const std::vector<Call>& calls() const { return calls_; }
    void clear() { calls_.clear(); }

  protected:
    void record(std::string name, QVariantList args = {}) {
        calls_.push_back({std::move(name), std::move(args)});
    }

  private:
    std::vector<Call> calls_;
};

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

}  // namespace vellicast_ui::testing
