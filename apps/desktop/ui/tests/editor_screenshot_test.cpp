// Pictures of the host editor for a person to look at:
// screenshots/editor-<kind>-<language>-<scheme>.png for a VNC host, an Apple
// host with High Performance and a fixed size, and an RDP host with a fixed
// size and a remembered certificate.
#include <gtest/gtest.h>

#include <QFileInfo>

#include "editor_fixture.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

// Builds one picture of the host editor for each mix of kind, language and scheme: 3 kinds, 2
// languages and 2 schemes make 12 files. The three rows are filled in once, while the texts of the
// fields live apart from them in globals().hosts and are written again before each load. Language
// and scheme are set first, then the texts, then the editor is loaded with its row. The checks
// cover only loading and the existence of the file; the look is left to a person.
class EditorScreenshots : public EditorFixture {};

TEST_F(EditorScreenshots, EveryKindOfHostInBothSchemesAndLanguages) {
    struct Kind {
        const char* name;
        int protocol;
        EditorData data;
    };
    EditorData vnc = saved_host();
    vnc.password_saved = true;
    vnc.view_only = true;
    EditorData apple = new_host();
    apple.apple_session = 1;
    apple.high_performance = true;
    apple.apple_resolution = 2;
    apple.shared = true;
    apple.error = QStringLiteral("the width and height must be 200 to 8192 pixels");
    EditorData rdp = saved_host();
    rdp.title = QStringLiteral("Build server");
    rdp.rdp_resolution = 2;
    rdp.scale = 3;
    rdp.colors = 1;
    rdp.rdp_font_smoothing = true;
    rdp.rdp_visual_styles = true;
    rdp.certificate = QStringLiteral(
        "3F2A 9C01 77DE B4A0 1C2D 3E4F 5A6B 7C8D 9EAF B0C1 D2E3 F405 1627 3849 5A6B 7C8D");
    rdp.confirming = true;
    // VNC and Apple hosts share protocol 0 and differ only in their row; protocol 1 brings the RDP
    // section.
    const Kind kinds[] = {{"vnc", 0, vnc}, {"apple", 0, apple}, {"rdp", 1, rdp}};
    struct Language {
        i18n::Language language;
        const char* name;
    };
    for (const Language language :
         {Language{i18n::Language::English, "en"}, Language{i18n::Language::Russian, "ru"}}) {
        use_language(language.language);
        for (bool dark : {false, true}) {
            globals().theme.set_color_scheme(dark ? ColorScheme::Dark : ColorScheme::Light);
            for (const Kind& kind : kinds) {
                const QString name = QStringLiteral("editor-%1-%2-%3")
                                         .arg(kind.name, language.name, dark ? "dark" : "light");
                SCOPED_TRACE(name.toStdString());
                write_texts(kind.protocol, kind.protocol == 1 ? "Build server" : "Studio",
                            kind.protocol == 1 ? "build.example.org" : "studio.local");
                globals().hosts.write_account(kind.protocol == 1 ? "DOMAIN\\ann" : "ann");
                globals().hosts.write_apple_width("2560");
                // Left empty beside a filled width, so that one picture shows a typed size and a
                // placeholder.
                globals().hosts.write_apple_height("");
                globals().hosts.write_rdp_width("1920");
                globals().hosts.write_rdp_height("1080");
                globals().hosts.write_program(kind.protocol == 1 ? "notepad.exe" : "");
                ASSERT_TRUE(load_editor(kind.data));
                // The picture is as tall as the panel wants to be.
                const int height = int(panel()->implicitHeight());
                // The wanted height is known only once the editor is loaded, so the resize and a
                // new layout come between loading and saving.
                view().resize(kWidth, height);
                relayout();
                EXPECT_TRUE(QFileInfo::exists(save_screenshot(name)));
            }
        }
    }
}

}  // namespace
