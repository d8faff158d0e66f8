// The folder dialog behind the save card's "Choose folder…": made by the
// window's facade when asked, gone once answered.
import QtQuick
import QtQuick.Dialogs
import Vellicast.Ui

FolderDialog {
    id: picker
    objectName: "folder_picker"
    title: Texts.t("Choose folder…")
}
