// The QML test fixture that UI tests share: the application-owned globals
// installed as the module's singletons, a QQuickView that loads a component
// and the helpers to find items, record signals and grab pictures.
#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/recording_controls.hpp"
#include "vellicast_ui/edit_menu.hpp"
#include "vellicast_ui/hosts.hpp"
#include "vellicast_ui/i18n.hpp"
#include "vellicast_ui/menu_text.hpp"
#include "vellicast_ui/texts.hpp"
#include "vellicast_ui/theme.hpp"
#include "vellicast_ui/updates.hpp"

namespace vellicast_ui::testing {

// The one QGuiApplication of the test process (created on first use).
void ensure_application();

// Records every signal an object emits with its arguments (a prompt card's
// answers, the facade's reports).
class SignalRecorder {
  public:
    struct Call {
        std::string name;
        QVariantList args;
    };

    explicit SignalRecorder(QObject* object);

    // All calls, grouped by signal in declaration order.
    std::vector<Call> calls() const;
    // Calls of one signal, in order.
    std::vector<QVariantList> calls_of(const std::string& name) const;
    // Names of the callbacks emitted (property notifications left out).
    std::vector<std::string> callback_names() const;
    void clear();

  private:
    struct Spy {
        std::string name;
        std::unique_ptr<QSignalSpy> spy;
    };
    std::vector<Spy> spies_;
};

// The globals as the application owns them, for one language.
struct Globals {
    explicit Globals(i18n::Language language = i18n::Language::English);
    ~Globals();
    void install();  // makes these the instances QML engines hand out

    i18n::Translator translator;
    Texts texts;
    Hosts hosts;
    Updates updates;
    EditMenu edit_menu;
    Theme theme;
    MenuText menu_text;
    // The application's side of the controllers, recording what QML asks.
    RecordingSessionControls session_controls;
    RecordingPromptAnswers prompt_answers;
    RecordingWindowCommands window_commands;
    RecordingAreaReports area_reports;
    RecordingHostActions host_actions;
    RecordingUpdateActions update_actions;
};

class QmlFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Uses another language for the globals; before load().
    void use_language(i18n::Language language);

    // Loads a component (a qrc:/ URL or QML text) as the view's root item.
    // Returns false (with the errors added as a test failure) when it fails.
    bool load(const QUrl& url, QSize size = QSize(640, 400));
    bool load_text(const QByteArray& qml, QSize size = QSize(640, 400));

    QQuickItem* root() const { return view_ ? view_->rootObject() : nullptr; }
    QQuickView& view() { return *view_; }
    Globals& globals() { return *globals_; }

    // By objectName, in the object tree and in the visual tree (the items a
    // Repeater or a ListView creates have no QObject parent).
    template <class T = QQuickItem>
    T* find(const QString& object_name) const {
        return qobject_cast<T*>(find_object(root(), object_name));
    }
    static QObject* find_object(QQuickItem* from, const QString& object_name);

    // Lets queued events and bindings run.
    static void settle(int rounds = 3);
    QImage grab();
    // Writes a PNG under the build tree's screenshot folder; returns its path.
    QString save_screenshot(const QString& name);

  private:
    bool finish_load(QSize size);

    std::unique_ptr<Globals> globals_;
    std::unique_ptr<QQuickView> view_;
};

}  // namespace vellicast_ui::testing
