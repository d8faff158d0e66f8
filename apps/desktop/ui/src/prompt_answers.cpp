/*
 * Supplies do-nothing bodies for the answers to sign-in, join, certificate, failure and
 * file-saving prompts. A call that ends here drops its answer, and nothing is reported back to the
 * prompt.
 */
#include "vellicast_ui/prompt_answers.hpp"

namespace vellicast_ui {

PromptAnswers::PromptAnswers(QObject* parent) : QObject(parent) {}

void PromptAnswers::submit_sign_in(int, int, const QString&, const QString&, bool) {}
void PromptAnswers::cancel_sign_in(int) {}
void PromptAnswers::answer_join_choice(int, const QString&) {}
void PromptAnswers::cancel_join_choice(int) {}
void PromptAnswers::answer_certificate(int, bool) {}
void PromptAnswers::cancel_certificate(int) {}
void PromptAnswers::dismiss_failure(int) {}
void PromptAnswers::reconnect_failure(int) {}
void PromptAnswers::save_files(int, bool) {}
void PromptAnswers::cancel_save(int) {}

}  // namespace vellicast_ui
