// PromptAnswers: the user's answers to the session cards (sign-in, join
// choice, failure, certificate, save). The session area calls these where
// a card answers (SessionArea.qml); the application installs the object
// that carries them out with set_instance() before the engine loads any
// QML, and overrides every method. The tab is the session area's tab_index
// (AppWindow.current_tab) as read at the call, passed on unchecked: -1 or
// an index past the rows included. This base does nothing, for a tool that
// loads the module on its own. UI thread only.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "vellicast_ui/singleton.hpp"

namespace vellicast_ui {

class PromptAnswers : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    VELLICAST_UI_APP_OWNED(PromptAnswers)

  public:
    // No default constructor, so that the engine asks create() (singleton.hpp).
    explicit PromptAnswers(QObject* parent);

    // `method` is the sign-in card's Codes.SignInMethod.
    Q_INVOKABLE virtual void submit_sign_in(int tab, int method, const QString& account,
                                            const QString& password, bool save);
    Q_INVOKABLE virtual void cancel_sign_in(int tab);
    Q_INVOKABLE virtual void answer_join_choice(int tab, const QString& choice);
    Q_INVOKABLE virtual void cancel_join_choice(int tab);
    Q_INVOKABLE virtual void answer_certificate(int tab, bool accept);
    Q_INVOKABLE virtual void cancel_certificate(int tab);
    Q_INVOKABLE virtual void dismiss_failure(int tab);
    Q_INVOKABLE virtual void reconnect_failure(int tab);
    Q_INVOKABLE virtual void save_files(int tab, bool choose_folder);
    Q_INVOKABLE virtual void cancel_save(int tab);
};

}  // namespace vellicast_ui
