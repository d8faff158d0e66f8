/*
 * Turns the answers given on the session cards into calls on the App, to its tabs or, for the save
 * card, to its drags. Qt strings are converted on the way, the password through secret_of and the
 * others to std::string. The sign-in, session choice and certificate cards share cancel_prompt,
 * which is told by a text which prompt is meant.
 */
#include "app/prompt_answers.hpp"

#include <cstddef>

#include "app/app.hpp"
#include "app/qt_text.hpp"
#include "app/ui_thread.hpp"

namespace vellicast::app {

void PromptAnswers::submit_sign_in(int tab, int method, const QString& account,
                                   const QString& password, bool save) {
    // Held in a buffer that wipes itself, unlike the plain std::string used for the account.
    runtime::SecretBuffer secret = secret_of(password);
    with_app([&](App& app) {
        app.tabs().submit_sign_in(tab, method, account.toStdString(), std::move(secret), save);
    });
}

void PromptAnswers::cancel_sign_in(int tab) {
    with_app([&](App& app) { app.tabs().cancel_prompt(tab, "sign-in"); });
}

void PromptAnswers::answer_join_choice(int tab, const QString& choice) {
    with_app([&](App& app) { app.tabs().answer_join_choice(tab, choice.toStdString()); });
}

void PromptAnswers::cancel_join_choice(int tab) {
    with_app([&](App& app) { app.tabs().cancel_prompt(tab, "session choice"); });
}

void PromptAnswers::answer_certificate(int tab, bool accept) {
    with_app([&](App& app) { app.tabs().answer_certificate(tab, accept); });
}

void PromptAnswers::cancel_certificate(int tab) {
    with_app([&](App& app) { app.tabs().cancel_prompt(tab, "certificate"); });
}

// Dismissing the failure card closes its tab.
void PromptAnswers::dismiss_failure(int tab) {
    // The cast to std::size_t would turn -1 into the largest index, so a negative tab stops here.
    if (tab < 0) return;
    with_app([&](App& app) { app.tabs().close_tab(static_cast<std::size_t>(tab)); });
}

void PromptAnswers::reconnect_failure(int tab) {
    with_app([&](App& app) { app.tabs().reconnect_tab(tab); });
}

void PromptAnswers::save_files(int tab, bool choose_folder) {
    with_app([&](App& app) { app.drags().save_files(tab, choose_folder); });
}

void PromptAnswers::cancel_save(int tab) {
    with_app([&](App& app) { app.drags().cancel_save(tab); });
}

}  // namespace vellicast::app
