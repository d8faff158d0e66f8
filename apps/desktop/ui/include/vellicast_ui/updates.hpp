// Updates: the self-update's state for the update card and the settings
// panel, and the card's headline. What the user asks of the update goes to
// UpdateActions (update_actions.hpp).
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "vellicast_ui/codes.hpp"
#include "vellicast_ui/i18n.hpp"
#include "vellicast_ui/singleton.hpp"

namespace vellicast_ui {

// Holds the self-update's state as plain values that the application writes and QML binds to, each
// with its own change signal. The headline is the one derived value: it has no setter, is worked
// out from phase, stage and version, and is kept in title_ for the getter to return. Requests from
// the user do not pass through here, so this object only reports.
class Updates : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool enabled READ enabled WRITE set_enabled NOTIFY enabledChanged)
    Q_PROPERTY(QString error READ error WRITE set_error NOTIFY errorChanged)
    Q_PROPERTY(
        vellicast_ui::codes::UpdateStage stage READ stage WRITE set_stage NOTIFY stageChanged)
    Q_PROPERTY(QString notes READ notes WRITE set_notes NOTIFY notesChanged)
    Q_PROPERTY(QString version READ version WRITE set_version NOTIFY versionChanged)
    Q_PROPERTY(bool visible READ visible WRITE set_visible NOTIFY visibleChanged)
    Q_PROPERTY(int progress READ progress WRITE set_progress NOTIFY progressChanged)
    Q_PROPERTY(
        vellicast_ui::codes::UpdatePhase phase READ phase WRITE set_phase NOTIFY phaseChanged)
    Q_PROPERTY(QString current_version READ current_version WRITE set_current_version NOTIFY
                   current_versionChanged)
    // The card's headline for the current phase, stage and version.
    Q_PROPERTY(QString title READ title NOTIFY titleChanged)
    VELLICAST_UI_APP_OWNED(Updates)

  public:
    // The translator has no default value, so the engine cannot construct this class itself, even
    // though the parent may be left out.
    explicit Updates(i18n::Translator translator, QObject* parent = nullptr);

    bool enabled() const { return enabled_; }
    void set_enabled(bool value);
    QString error() const { return error_; }
    void set_error(const QString& value);
    codes::UpdateStage stage() const { return stage_; }
    void set_stage(codes::UpdateStage value);
    QString notes() const { return notes_; }
    void set_notes(const QString& value);
    QString version() const { return version_; }
    void set_version(const QString& value);
    bool visible() const { return visible_; }
    // A stored flag: the getter does not work it out from the phase.
    void set_visible(bool value);
    int progress() const { return progress_; }
    void set_progress(int value);
    codes::UpdatePhase phase() const { return phase_; }
    void set_phase(codes::UpdatePhase value);
    // Not among the inputs of title_for(); the version that goes into the headline is the one from
    // version().
    QString current_version() const { return current_version_; }
    void set_current_version(const QString& value);

    // Returns the stored text, so a new phase, stage or version shows in the headline only once
    // update_title() has run.
    QString title() const { return title_; }
    // A reference into this object, valid only as long as the object lives.
    const i18n::Translator& translator() const { return translator_; }
    // Static and given all its inputs, so a headline can be had for any combination without an
    // Updates object. Error and progress are not parameters and cannot alter the text.
    static QString title_for(const i18n::Translator& translator, codes::UpdatePhase phase,
                             codes::UpdateStage stage, const QString& version);

  signals:
    void enabledChanged();
    void errorChanged();
    void stageChanged();
    void notesChanged();
    void versionChanged();
    void visibleChanged();
    void progressChanged();
    void phaseChanged();
    void current_versionChanged();
    // The only signal a binding on title listens to; phaseChanged or stageChanged alone would
    // leave the old headline on the card.
    void titleChanged();

  private:
    // Takes no arguments because it works on the members, so the new value must be stored before
    // it is called.
    void update_title();

    i18n::Translator translator_;
    bool enabled_ = false;
    QString error_;
    // Together with the Idle phase and the hidden card below, this is the state before the
    // application writes anything.
    codes::UpdateStage stage_ = codes::UpdateStage::Check;
    QString notes_;
    QString version_;
    bool visible_ = false;
    int progress_ = 0;
    codes::UpdatePhase phase_ = codes::UpdatePhase::Idle;
    QString current_version_;
    QString title_;
};

}  // namespace vellicast_ui
