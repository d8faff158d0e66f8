// The answers to the session cards, carried out on the tab they name by the
// installed App (its tabs, and its drags for the save card); with no App
// installed they do nothing. The program installs one as the UI's
// PromptAnswers before the window is made.
#pragma once

#include "vellicast_ui/prompt_answers.hpp"

namespace vellicast::app {

class PromptAnswers final : public vellicast_ui::PromptAnswers {
  public:
    using vellicast_ui::PromptAnswers::PromptAnswers;

    void submit_sign_in(int tab, int method, const QString& account, const QString& password,
                        bool save) override;
    void cancel_sign_in(int tab) override;
    void answer_join_choice(int tab, const QString& choice) override;
    void cancel_join_choice(int tab) override;
    void answer_certificate(int tab, bool accept) override;
    void cancel_certificate(int tab) override;
    void dismiss_failure(int tab) override;
    void reconnect_failure(int tab) override;
    void save_files(int tab, bool choose_folder) override;
    void cancel_save(int tab) override;
};

}  // namespace vellicast::app
