/*
 * Checks objects that feed the interface by setting values on fresh instances and reading back the
 * results, colours and signal counts. The rules behind editor_valid and title are tested twice:
 * first through the static functions editor_valid_for and title_for, which need no object, then
 * through the live property, where the signal count matters too. A recurring rule is that a write
 * which leaves the value as it was sends no signal. Two tests walk the meta-object instead of
 * naming properties, so a newly added title or colour role is checked without editing them.
 */
#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QObject>
#include <QSignalSpy>

#include "vellicast_ui/edit_menu.hpp"
#include "vellicast_ui/hosts.hpp"
#include "vellicast_ui/menu_text.hpp"
#include "vellicast_ui/theme.hpp"
#include "vellicast_ui/updates.hpp"

using namespace vellicast_ui;
using vellicast_ui::codes::EditAction;
using vellicast_ui::codes::UpdatePhase;
using vellicast_ui::codes::UpdateStage;
using vellicast_ui::i18n::Language;
using vellicast_ui::i18n::Translator;

namespace {

// Converts to UTF-8 std::string, so a failed comparison prints readable text and the results can
// be compared with plain literals, Cyrillic ones included.
std::string s(const QString& q) {
    return q.toStdString();
}

TEST(HostsEditorValid, Rule) {
    struct Case {
        const char* name;
        const char* host;
        const char* port;
        bool en;
        bool ru;
    };
    // The port is read as a number in the interface language and must lie from 1 to 65535. A
    // fraction passes if it parses: "80.5" is valid in English, while Russian expects a comma and
    // accepts "5900,5" instead. "0.5" fails in both, in English for being below 1 and in Russian
    // for its point. Blanks around the number are not trimmed, so " 5900" is refused.
    const Case cases[] = {
        {"a", "b", "5900", true, true},    {"a", "b", "", false, false},
        {"a", "b", "0", false, false},     {"a", "b", "1", true, true},
        {"a", "b", "65535", true, true},   {"a", "b", "65536", false, false},
        {"a", "b", "abc", false, false},   {"a", "b", "x", false, false},
        {"a", "b", "80.5", true, false},   {"a", "b", "5900,5", false, true},
        {"a", "b", " 5900", false, false}, {"a", "b", "5900 ", false, false},
        {"a", "b", "-1", false, false},    {"a", "b", "0.5", false, false},
        {"", "b", "5900", false, false},   {"a", "", "5900", false, false},
        {" ", " ", "5900", true, true},  // blanks pass; saving checks further
    };
    const Translator en(Language::English), ru(Language::Russian);
    for (const Case& c : cases) {
        EXPECT_EQ(Hosts::editor_valid_for(en, c.name, c.host, c.port), c.en)
            << c.name << "|" << c.host << "|" << c.port;
        EXPECT_EQ(Hosts::editor_valid_for(ru, c.name, c.host, c.port), c.ru)
            << c.name << "|" << c.host << "|" << c.port;
    }
}

TEST(HostsEditorValid, FollowsTheTextsAndSignalsOnlyChanges) {
    Hosts hosts{Translator(Language::English)};
    QSignalSpy valid(&hosts, &Hosts::editor_validChanged);
    EXPECT_FALSE(hosts.editor_valid());
    hosts.write_name("a");
    hosts.write_host("b");
    // Validity needs name, host and port together. With the port not yet written the result stays
    // false, so the first two writes announce nothing.
    EXPECT_EQ(valid.count(), 0);
    hosts.write_port("5900");
    EXPECT_TRUE(hosts.editor_valid());
    EXPECT_EQ(valid.count(), 1);
    // The port text changes here but the verdict does not, so the count stays at 1; the signal
    // follows the result rather than the texts.
    hosts.write_port("5901");
    EXPECT_EQ(valid.count(), 1);
    hosts.write_name("");
    EXPECT_FALSE(hosts.editor_valid());
    EXPECT_EQ(valid.count(), 2);
}

TEST(HostsProperties, WriteSignalsOnlyChanges) {
    Hosts hosts{i18n::Translator()};
    QSignalSpy query(&hosts, &Hosts::queryChanged);
    QSignalSpy settings(&hosts, &Hosts::settingsChanged);
    hosts.write_query("x");
    hosts.write_query("x");
    EXPECT_EQ(query.count(), 1);
    // Default settings equal what a new Hosts already holds, so writing them counts as no change.
    // A changed field then signals once, and writing the same data again adds nothing.
    SettingsData d;
    hosts.write_settings(d);
    EXPECT_EQ(settings.count(), 0);
    d.discovery = true;
    hosts.write_settings(d);
    hosts.write_settings(d);
    EXPECT_EQ(settings.count(), 1);
}

TEST(UpdatesTitle, ByPhaseAndStage) {
    const Translator en(Language::English), ru(Language::Russian);
    const QString v = "2.1";
    EXPECT_EQ(s(Updates::title_for(en, UpdatePhase::Idle, UpdateStage::Check, v)), "");
    EXPECT_EQ(s(Updates::title_for(en, UpdatePhase::Checking, UpdateStage::Check, v)),
              "Checking for updates…");
    EXPECT_EQ(s(Updates::title_for(en, UpdatePhase::UpToDate, UpdateStage::Check, v)),
              "Vellicast is up to date");
    EXPECT_EQ(s(Updates::title_for(en, UpdatePhase::Available, UpdateStage::Check, v)),
              "Vellicast 2.1 is available");
    // With no version the placeholder is filled with nothing, and the spaces on both sides of it
    // stay, hence the double space in the expected text.
    EXPECT_EQ(s(Updates::title_for(en, UpdatePhase::Available, UpdateStage::Check, "")),
              "Vellicast  is available");
    EXPECT_EQ(s(Updates::title_for(ru, UpdatePhase::Available, UpdateStage::Check, v)),
              "Доступна версия Vellicast 2.1");
    EXPECT_EQ(s(Updates::title_for(en, UpdatePhase::Downloading, UpdateStage::Check, v)),
              "Downloading Vellicast 2.1…");
    EXPECT_EQ(s(Updates::title_for(en, UpdatePhase::Installing, UpdateStage::Check, v)),
              "Installing Vellicast 2.1…");
    // The stage matters once the phase is Failed: it picks which of the three failure texts is
    // shown.
    EXPECT_EQ(s(Updates::title_for(en, UpdatePhase::Failed, UpdateStage::Check, v)),
              "The check for updates failed");
    EXPECT_EQ(s(Updates::title_for(en, UpdatePhase::Failed, UpdateStage::Download, v)),
              "The update could not be downloaded");
    EXPECT_EQ(s(Updates::title_for(en, UpdatePhase::Failed, UpdateStage::Install, v)),
              "The update could not be installed");
    // A phase number without a title of its own must give an empty text rather than one of the
    // titles above.
    EXPECT_EQ(s(Updates::title_for(en, static_cast<UpdatePhase>(9), UpdateStage::Check, v)), "");
}

TEST(UpdatesTitle, PropertyFollowsPhaseStageAndVersion) {
    Updates updates{Translator(Language::English)};
    QSignalSpy title(&updates, &Updates::titleChanged);
    updates.set_version("3.0");
    EXPECT_EQ(title.count(), 0);  // still Idle: empty either way
    updates.set_phase(UpdatePhase::Available);
    EXPECT_EQ(s(updates.title()), "Vellicast 3.0 is available");
    updates.set_phase(UpdatePhase::Failed);
    updates.set_stage(UpdateStage::Install);
    EXPECT_EQ(s(updates.title()), "The update could not be installed");
    // One signal for each visible change: Idle to Available, Available to Failed, then the stage
    // moving to Install, which replaces the failure text. The version written while Idle adds
    // none.
    EXPECT_EQ(title.count(), 3);
}

TEST(MenuTitles, RussianAndEnglish) {
    MenuText ru{Translator(Language::Russian)};
    MenuText en{Translator(Language::English)};
    EXPECT_EQ(s(ru.file()), "Файл");
    EXPECT_EQ(s(ru.new_host()), "Новый хост");
    EXPECT_EQ(s(ru.view()), "Вид");
    EXPECT_EQ(s(ru.bring_all_to_front()), "Все окна — на передний план");
    EXPECT_EQ(s(ru.toggle_sidebar()), "Показать или скрыть боковую панель");
    // Every title: English as written, Russian different from it.
    const QMetaObject* meta = en.metaObject();
    // Starting at propertyOffset() skips the properties inherited from QObject, such as
    // objectName, which are not menu titles.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty p = meta->property(i);
        const QString e = p.read(&en).toString(), r = p.read(&ru).toString();
        EXPECT_FALSE(e.isEmpty()) << p.name();
        EXPECT_NE(e, r) << p.name();
        // The title must exist in the catalogue, otherwise the translator would quietly fall back
        // to English. "View" is looked up under the menu context because the session toolbar
        // translates the same English word differently.
        EXPECT_NE(i18n::find_entry(p.name() == QByteArray("view") ? u"menu" : u"", e), nullptr)
            << p.name();
    }
    EXPECT_EQ(s(en.check_for_updates()), "Check for Updates…");
    EXPECT_EQ(s(en.view()), "View");
}

TEST(ThemeScheme, RolesSwitchTogetherAndUnknownIsLight) {
    Theme theme{nullptr};
    QSignalSpy dark(&theme, &Theme::darkChanged);
    EXPECT_FALSE(theme.dark());
    // The literals are 0xAARRGGBB, so the leading byte is opacity: FF is opaque, and the scrim's
    // 73 further down is 115 of 255, about 45 percent.
    EXPECT_EQ(theme.background(), QColor::fromRgba(0xFFFBFBFAu));
    theme.set_color_scheme(ColorScheme::Dark);
    EXPECT_TRUE(theme.dark());
    EXPECT_EQ(dark.count(), 1);
    EXPECT_EQ(theme.background(), QColor::fromRgba(0xFF17181Bu));
    // The names do not match the colours: danger is blue-violet, accent red.
    EXPECT_EQ(theme.danger(), QColor::fromRgba(0xFF9AA0FFu));
    EXPECT_EQ(theme.accent(), QColor::fromRgba(0xFFE5636Au));
    EXPECT_EQ(theme.scrim(), QColor::fromRgba(0x73000000u));
    theme.set_color_scheme(ColorScheme::Unknown);
    EXPECT_FALSE(theme.dark());
    // Going from Dark to Unknown counts as a change, since Unknown resolves to the light colours.
    // The signal tracks the resolved dark flag, not the scheme that was passed in.
    EXPECT_EQ(dark.count(), 2);
    EXPECT_EQ(theme.danger(), QColor::fromRgba(0xFF4A50D4u));
    theme.set_color_scheme(ColorScheme::Light);
    EXPECT_EQ(dark.count(), 2);  // light after unknown is no change
    // Constants in both schemes.
    for (ColorScheme cs : {ColorScheme::Light, ColorScheme::Dark}) {
        theme.set_color_scheme(cs);
        EXPECT_EQ(theme.close_hover(), QColor::fromRgba(0xFFC42B1Cu));
        // Same colour as the hover state but with alpha E6, 230 of 255 or about 90 percent, so a
        // comparison that ignored alpha would not tell them apart.
        EXPECT_EQ(theme.close_pressed(), QColor::fromRgba(0xE6C42B1Cu));
        EXPECT_EQ(theme.close_glyph(), QColor(Qt::white));
        EXPECT_EQ(theme.primary(), QColor::fromRgba(0xFF5B62E8u));
        EXPECT_EQ(theme.primary_hover(), QColor::fromRgba(0xFF6A71EEu));
        EXPECT_EQ(theme.on_primary(), QColor(Qt::white));
    }
    EXPECT_EQ(s(theme.ui_font()), "Inter");
    EXPECT_EQ(theme.medium_weight(), 500);
    EXPECT_EQ(theme.strong_weight(), 600);
}

TEST(ThemeScheme, EveryRoleHasBothValues) {
    Theme light{nullptr}, dark{nullptr};
    dark.set_color_scheme(ColorScheme::Dark);
    const QMetaObject* meta = light.metaObject();
    int dynamic = 0;
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty p = meta->property(i);
        // Properties of other types, such as the font name and the weights, are not colour roles.
        if (p.metaType() != QMetaType::fromType<QColor>()) continue;
        const QColor l = p.read(&light).value<QColor>(), d = p.read(&dark).value<QColor>();
        EXPECT_TRUE(l.isValid() && d.isValid()) << p.name();
        // A CONSTANT property has to read the same in both schemes, because bindings to it are
        // never told to read it again. The others must name darkChanged as their notify signal, or
        // QML would keep the old colour after a switch.
        if (p.isConstant()) {
            EXPECT_EQ(l, d) << p.name();
        } else {
            ++dynamic;
            EXPECT_EQ(p.notifySignal().name(), QByteArray("darkChanged")) << p.name();
        }
    }
    // Guards the loop itself: if no switching colour were found, the checks above would pass
    // without testing that branch.
    EXPECT_GT(dynamic, 0);
}

TEST(ThemeMotion, ReducedMotionSetter) {
    Theme theme{nullptr};
    QSignalSpy spy(&theme, &Theme::reduced_motionChanged);
    theme.set_reduced_motion(true);
    theme.set_reduced_motion(true);
    EXPECT_TRUE(theme.reduced_motion());
    // The second identical write is silent, so two calls give one signal.
    EXPECT_EQ(spy.count(), 1);
}

TEST(EditMenuProtocol, RequestSetsActionThenSerial) {
    EditMenu menu{nullptr};
    // The pairs are recorded inside the signal handler, which runs during request(). They
    // therefore show what a listener sees at that moment: the action must already be stored when
    // the serial announces it.
    std::vector<std::pair<int, int>> seen;  // (action, serial) when the serial changes
    QObject::connect(&menu, &EditMenu::serialChanged,
                     [&] { seen.emplace_back(static_cast<int>(menu.action()), menu.serial()); });
    menu.request(EditAction::Paste);
    menu.request(EditAction::Paste);  // the same action twice still acts twice
    // Stops the test on a wrong size, because the next lines index the vector.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(4, 1));
    EXPECT_EQ(seen[1], std::make_pair(4, 2));
}

TEST(EditMenuProtocol, FocusCountSurvivesDestroyedAndRepeatedReports) {
    EditMenu menu{nullptr};
    QSignalSpy count(&menu, &EditMenu::focused_fieldsChanged);
    // Held by pointer so that the object can be destroyed halfway through the test, while the menu
    // is still alive.
    auto a = std::make_unique<QObject>();
    QObject b;
    menu.field_focus_changed(a.get(), true);
    menu.field_focus_changed(a.get(), true);  // a repeated report counts once
    EXPECT_EQ(menu.focused_fields(), 1);
    // Focus moving straight from one field to the other, in either order.
    menu.field_focus_changed(&b, true);
    // The gain arrived before the loss, so the count went to 2 and back to 1. The menu has to
    // track which objects have focus; a plain flag would be cleared by this late loss although b
    // still has it.
    menu.field_focus_changed(a.get(), false);
    EXPECT_EQ(menu.focused_fields(), 1);
    menu.field_focus_changed(a.get(), true);
    menu.field_focus_changed(&b, false);
    EXPECT_EQ(menu.focused_fields(), 1);
    // The focused field goes away without reporting.
    a.reset();
    // Destroying the object must remove it from the count, or the menu would go on believing that
    // a text field has focus.
    EXPECT_EQ(menu.focused_fields(), 0);
    menu.field_focus_changed(&b, false);  // a loss without a gain changes nothing
    EXPECT_EQ(menu.focused_fields(), 0);
    menu.field_focus_changed(nullptr, true);
    EXPECT_EQ(menu.focused_fields(), 0);
    // The count ran 1, 2, 1, 2, 1, 0, one signal for each step. The repeated gain, the loss
    // without a gain and the null object add none.
    EXPECT_EQ(count.count(), 6);
}

}  // namespace
