/*
 * Keeps the state of an update as properties that signal their changes, and derives a title from
 * part of it. Values come in through the setters, which drop a repeat of the current value. Phase,
 * stage and version also feed the title, so their setters end by recomputing it.
 */
#include "vellicast_ui/updates.hpp"

namespace vellicast_ui {

Updates::Updates(i18n::Translator translator, QObject* parent)
    : QObject(parent), translator_(translator) {}

void Updates::set_enabled(bool value) {
    if (enabled_ == value) return;
    enabled_ = value;
    emit enabledChanged();
}

void Updates::set_error(const QString& value) {
    if (error_ == value) return;
    error_ = value;
    emit errorChanged();
}

void Updates::set_stage(codes::UpdateStage value) {
    if (stage_ == value) return;
    stage_ = value;
    // stageChanged goes out before the title is recomputed, so a directly connected handler still
    // sees the old title; titleChanged follows if the text differs.
    emit stageChanged();
    update_title();
}

void Updates::set_notes(const QString& value) {
    if (notes_ == value) return;
    notes_ = value;
    emit notesChanged();
}

void Updates::set_version(const QString& value) {
    if (version_ == value) return;
    version_ = value;
    emit versionChanged();
    update_title();
}

void Updates::set_visible(bool value) {
    if (visible_ == value) return;
    visible_ = value;
    emit visibleChanged();
}

void Updates::set_progress(int value) {
    if (progress_ == value) return;
    progress_ = value;
    emit progressChanged();
}

void Updates::set_phase(codes::UpdatePhase value) {
    if (phase_ == value) return;
    phase_ = value;
    emit phaseChanged();
    update_title();
}

void Updates::set_current_version(const QString& value) {
    if (current_version_ == value) return;
    current_version_ = value;
    emit current_versionChanged();
}

// Works from its arguments alone and reads no member. The version matters for Available,
// Downloading and Installing, the stage for Failed; a phase without a case gives an empty title.
QString Updates::title_for(const i18n::Translator& translator, codes::UpdatePhase phase,
                           codes::UpdateStage stage, const QString& version) {
    using codes::UpdatePhase;
    switch (phase) {
        case UpdatePhase::Checking:
            return translator.text(u"Checking for updates…");
        case UpdatePhase::UpToDate:
            return translator.text(u"Vellicast is up to date");
        case UpdatePhase::Available:
            return translator.text(u"Vellicast {} is available", {version});
        case UpdatePhase::Downloading:
            return translator.text(u"Downloading Vellicast {}…", {version});
        case UpdatePhase::Installing:
            return translator.text(u"Installing Vellicast {}…", {version});
        case UpdatePhase::Failed:
            // Setting Failed while the stage is neither Download nor Install gives the check
            // message, and a later stage change replaces it with a second titleChanged.
            switch (stage) {
                case codes::UpdateStage::Download:
                    return translator.text(u"The update could not be downloaded");
                case codes::UpdateStage::Install:
                    return translator.text(u"The update could not be installed");
                default:
                    return translator.text(u"The check for updates failed");
            }
        default:
            return {};
    }
}

void Updates::update_title() {
    QString t = title_for(translator_, phase_, stage_, version_);
    // A stage change during Downloading, for example, yields the same text and stops here.
    if (t == title_) return;
    title_ = std::move(t);
    emit titleChanged();
}

}  // namespace vellicast_ui
