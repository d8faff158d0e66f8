// MenuText: the translated titles of the menu bar's menus and items, read
// once by the menu builder when it installs the menu bar.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "vellicast_ui/i18n.hpp"
#include "vellicast_ui/singleton.hpp"

namespace vellicast_ui {

// Gives the menu builder its titles by translating a fixed English label on each getter call. Most
// getters hand their literal to one private helper, which asks the translator for the shared
// catalog entry; a single label is looked up under its own context instead. The literal is both
// lookup key and fallback, so rewording one without changing the catalog makes that title appear
// in English. No title is cached, and the translator set by the constructor is the only state. The
// properties are CONSTANT and have no change signals, so the object must exist in the right
// language before the titles are read.
class MenuText : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString about READ about CONSTANT)
    Q_PROPERTY(QString check_for_updates READ check_for_updates CONSTANT)
    Q_PROPERTY(QString settings READ settings CONSTANT)
    Q_PROPERTY(QString services READ services CONSTANT)
    Q_PROPERTY(QString hide READ hide CONSTANT)
    Q_PROPERTY(QString hide_others READ hide_others CONSTANT)
    Q_PROPERTY(QString show_all READ show_all CONSTANT)
    Q_PROPERTY(QString quit READ quit CONSTANT)
    Q_PROPERTY(QString file READ file CONSTANT)
    Q_PROPERTY(QString new_host READ new_host CONSTANT)
    Q_PROPERTY(QString edit_host READ edit_host CONSTANT)
    Q_PROPERTY(QString close_tab READ close_tab CONSTANT)
    Q_PROPERTY(QString close_window READ close_window CONSTANT)
    Q_PROPERTY(QString edit READ edit CONSTANT)
    Q_PROPERTY(QString undo READ undo CONSTANT)
    Q_PROPERTY(QString redo READ redo CONSTANT)
    Q_PROPERTY(QString cut READ cut CONSTANT)
    Q_PROPERTY(QString copy READ copy CONSTANT)
    Q_PROPERTY(QString paste READ paste CONSTANT)
    Q_PROPERTY(QString select_all READ select_all CONSTANT)
    Q_PROPERTY(QString find_host READ find_host CONSTANT)
    Q_PROPERTY(QString view READ view CONSTANT)
    Q_PROPERTY(QString toggle_sidebar READ toggle_sidebar CONSTANT)
    Q_PROPERTY(QString previous_tab READ previous_tab CONSTANT)
    Q_PROPERTY(QString next_tab READ next_tab CONSTANT)
    Q_PROPERTY(QString full_screen READ full_screen CONSTANT)
    Q_PROPERTY(QString window READ window CONSTANT)
    Q_PROPERTY(QString minimize READ minimize CONSTANT)
    Q_PROPERTY(QString zoom READ zoom CONSTANT)
    Q_PROPERTY(QString bring_all_to_front READ bring_all_to_front CONSTANT)
    VELLICAST_UI_APP_OWNED(MenuText)

  public:
    // The translator is required, which leaves the class without a default constructor, so the
    // engine asks create() for the installed object. Constructing one does not install it; that is
    // done through GlobalSet::menu_text.
    explicit MenuText(i18n::Translator translator, QObject* parent = nullptr)
        : QObject(parent), translator_(translator) {}

    QString about() const { return text(u"About Vellicast"); }
    // The ellipsis is the single character "…" and part of the lookup key. Three full stops in its
    // place would be a different text and miss the catalog entry.
    QString check_for_updates() const { return text(u"Check for Updates…"); }
    QString settings() const { return text(u"Settings…"); }
    QString services() const { return text(u"Services"); }
    QString hide() const { return text(u"Hide Vellicast"); }
    QString hide_others() const { return text(u"Hide Others"); }
    QString show_all() const { return text(u"Show All"); }
    QString quit() const { return text(u"Quit Vellicast"); }
    QString file() const { return text(u"File"); }
    QString new_host() const { return text(u"New Host"); }
    QString edit_host() const { return text(u"Edit Host"); }
    QString close_tab() const { return text(u"Close Tab"); }
    QString close_window() const { return text(u"Close Window"); }
    QString edit() const { return text(u"Edit"); }
    QString undo() const { return text(u"Undo"); }
    QString redo() const { return text(u"Redo"); }
    QString cut() const { return text(u"Cut"); }
    QString copy() const { return text(u"Copy"); }
    QString paste() const { return text(u"Paste"); }
    QString select_all() const { return text(u"Select All"); }
    QString find_host() const { return text(u"Find Host…"); }
    // Looked up under the "menu" context because the same English word can need another
    // translation elsewhere. The component's entry is tried first, then the shared one, and a text
    // in neither stays English.
    QString view() const { return translator_.text_in(u"menu", u"View"); }
    QString toggle_sidebar() const { return text(u"Toggle Sidebar"); }
    QString previous_tab() const { return text(u"Previous Tab"); }
    QString next_tab() const { return text(u"Next Tab"); }
    // The wording is fixed: being CONSTANT, the title does not follow the window in and out of
    // full screen.
    QString full_screen() const { return text(u"Enter Full Screen"); }
    QString window() const { return text(u"Window"); }
    QString minimize() const { return text(u"Minimize"); }
    QString zoom() const { return text(u"Zoom"); }
    QString bring_all_to_front() const { return text(u"Bring All to Front"); }

  private:
    // Passes no arguments, so a "{}" in a label would be filled with nothing. The view points at a
    // literal, and the result is a QString of its own.
    QString text(QStringView english) const { return translator_.text(english); }

    i18n::Translator translator_;
};

}  // namespace vellicast_ui
