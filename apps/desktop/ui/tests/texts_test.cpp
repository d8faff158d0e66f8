/*
 * Checks the sentences that Texts chooses for numeric codes, such as failures, states, security
 * levels and file problems, against literal English and Russian results. One fixture holds a Texts
 * object for each language, and the tests call both with the same arguments. They cover the codes
 * at and beyond the ends of each range, where the answer is either a general sentence or an empty
 * string. They also cover how arguments are put into a sentence: text that itself contains {} has
 * to come out unchanged. A further test looks up every sentence of the code tables in the
 * translation catalog, so new wording needs a catalog entry too.
 */
#include <gtest/gtest.h>

#include "support/builders.hpp"
#include "vellicast_ui/texts.hpp"

using namespace vellicast_ui;
using vellicast_ui::i18n::Language;
using vellicast_ui::i18n::Translator;
using vellicast_ui::testing::ago;
using vellicast_ui::testing::problem_row;

namespace {

std::string s(const QString& q) {
    return q.toStdString();
}

// Both objects stay as constructed; the tests only ask them for texts, and comparing their answers
// shows whether a sentence is translated.
class TextsTest : public ::testing::Test {
  protected:
    Texts en{Translator(Language::English)};
    Texts ru{Translator(Language::Russian)};
};

TEST_F(TextsTest, EveryChosenTextIsInTheCatalog) {
    for (auto table : {Texts::failure_titles(), Texts::failure_texts(), Texts::status_texts(),
                       Texts::security_texts(), Texts::problem_reasons()}) {
        for (const char* english : table) {
            // An empty entry marks a code without a sentence, so there is nothing to look up.
            if (*english == '\0') continue;
            // Decoded as UTF-8 because the sentences hold characters outside ASCII, such as the
            // ellipsis. A sentence reworded in the table but not in the catalog fails here, and
            // the message names it.
            EXPECT_NE(i18n::find_entry(u"", QString::fromUtf8(english)), nullptr) << english;
        }
    }
}

TEST_F(TextsTest, FailureTitle) {
    EXPECT_EQ(s(en.failure_title(2)), "Could not connect");
    EXPECT_EQ(s(en.failure_title(11)), "Session interrupted");
    // Values below, just past and far past the known kinds all get the general title, so a failure
    // is never shown without one.
    for (int kind : {0, 12, 255, -1, 1000}) {
        EXPECT_EQ(s(en.failure_title(kind)), "The session failed") << kind;
    }
    EXPECT_EQ(s(ru.failure_title(8)), "High Performance не удался");
}

TEST_F(TextsTest, FailureTextInsertsOnlyWhereItSays) {
    EXPECT_EQ(s(en.failure_text(17, "0xC000006D")),
              "The host refused the sign-in (status 0xC000006D).");
    // This sentence has no place for a detail, so the one passed in must leave no trace.
    EXPECT_EQ(s(en.failure_text(16, "ignored")),
              "The account is not allowed to sign in to this host remotely.");
    EXPECT_EQ(s(en.failure_text(41, "3")),
              "The High Performance stream did not recover after 3 restarts in a row.");
    // A detail of {} must stay as it is: inserted text is not searched for places to fill again.
    EXPECT_EQ(s(en.failure_text(62, "{}")), "The host ended the session (code {}).");
    EXPECT_EQ(s(ru.failure_text(59, "0x1")), "Сбой компонента хоста (код 0x1).");
    // Unlike the title, an unknown code gives no sentence at all rather than a general one.
    for (int code : {0, 63, 255, -5}) {
        EXPECT_EQ(s(en.failure_text(code, "x")), "") << code;
    }
    // Every code 1..62 has a sentence, and each is translated.
    for (int code = 1; code <= 62; ++code) {
        EXPECT_FALSE(en.failure_text(code, {}).isEmpty()) << code;
        // The detail is the same in both languages, so a difference can come only from the
        // sentence itself.
        EXPECT_NE(en.failure_text(code, "d"), ru.failure_text(code, "d")) << code;
    }
}

TEST_F(TextsTest, Status) {
    EXPECT_EQ(s(en.status(2, "mac.local", 0, 0, 0)), "Resolving mac.local…");
    EXPECT_EQ(s(en.status(3, "10.0.0.2", 0, 0, 0)), "Connecting to 10.0.0.2…");
    // The three numbers are the seconds to wait, the attempt and the number of attempts: 5, 2, 8
    // gives "in 5s (attempt 2 of 8)". The other states checked here ignore them.
    EXPECT_EQ(s(en.status(10, "h", 5, 2, 8)), "Connection lost, retrying in 5s (attempt 2 of 8)");
    EXPECT_EQ(s(ru.status(2, "{}", 0, 0, 0)), "Поиск адреса {}…");
    EXPECT_EQ(s(en.status(13, "h", 0, 0, 0)), "The session failed");
    EXPECT_EQ(s(en.status(14, "h", 0, 0, 0)),
              "The host sends its picture only as surface commands, which this app does not show");
    for (int code : {0, 15, -1}) EXPECT_EQ(s(en.status(code, "h", 1, 2, 3)), "") << code;
    for (int code = 1; code <= 14; ++code) {
        EXPECT_NE(en.status(code, "h", 1, 2, 3), ru.status(code, "h", 1, 2, 3)) << code;
    }
}

TEST_F(TextsTest, Security) {
    EXPECT_EQ(s(en.security(1)), "Not encrypted");
    EXPECT_EQ(s(en.security(5)), "Encrypted input only: screen and clipboard not encrypted");
    EXPECT_EQ(s(en.security(0)), "");
    EXPECT_EQ(s(en.security(6)), "");
    // Levels 1 to 5 have a text; 0 and 6, on either side, give an empty one above.
    for (int k = 1; k <= 5; ++k) EXPECT_NE(en.security(k), ru.security(k)) << k;
}

TEST_F(TextsTest, DetailAppendsTagsInFixedOrder) {
    // The order is base, view only, exclusive, then the tag chosen by the last number: 1 is
    // virtual display, 2 shares console, 3 takes console, while 0 and 4 add nothing.
    EXPECT_EQ(s(en.detail("10.0.0.2:5900, vnc", true, true, 3)),
              "10.0.0.2:5900, vnc, view only, exclusive, takes console");
    EXPECT_EQ(s(en.detail("10.0.0.2:5900, vnc", false, false, 0)), "10.0.0.2:5900, vnc");
    // Each tag brings its own comma, so an empty base leaves the text starting with one.
    EXPECT_EQ(s(en.detail("", true, false, 0)), ", view only");
    EXPECT_EQ(s(en.detail("b", false, true, 1)), "b, exclusive, virtual display");
    EXPECT_EQ(s(en.detail("b", false, false, 2)), "b, shares console");
    EXPECT_EQ(s(en.detail("b", false, false, 4)), "b");
    // The base is appended to, never translated.
    EXPECT_EQ(s(ru.detail("Cancel", true, false, 2)), "Cancel, только просмотр, общая консоль");
}

TEST_F(TextsTest, Problem) {
    // Kind 0 shows the message alone, without the file name or the closing sentence.
    EXPECT_EQ(s(en.problem(problem_row(0, "name.json", "the whole message"))), "the whole message");
    EXPECT_EQ(s(en.problem(problem_row(1, "a.json", "No such file (os error 2)"))),
              "a.json could not be read — No such file (os error 2). The file is left exactly "
              "as it is.");
    EXPECT_EQ(s(en.problem(problem_row(6, "b.json", "id x"))),
              "b.json does not match its file name — id x. The file is left exactly as it is.");
    // Kind 7 has no reason text, but the frame around it stays, which is why two spaces stand
    // before the dash.
    EXPECT_EQ(s(en.problem(problem_row(7, "c.json", "e"))),
              "c.json  — e. The file is left exactly as it is.");
    EXPECT_EQ(s(ru.problem(problem_row(3, "d.json", "{}"))),
              "d.json записан более новой версией — {}. Файл оставлен как есть.");
}

TEST_F(TextsTest, ProblemCount) {
    // No problems means no line, not "0 host files".
    EXPECT_EQ(s(en.problem_count(0)), "");
    EXPECT_EQ(s(en.problem_count(1)), "1 host file could not be read");
    EXPECT_EQ(s(en.problem_count(2)), "2 host files could not be read");
    // Russian picks the noun form by the number, so 5 needs a form of its own and not just an
    // ending for more than one.
    EXPECT_EQ(s(ru.problem_count(5)), "5 файлов хоста не удалось прочитать");
}

TEST_F(TextsTest, OrphanAlwaysGivesTheSentence) {
    EXPECT_EQ(s(en.orphan("vellicast/abc", "locked")),
              "The password for this host is still in the credential store (vellicast/abc): "
              "locked");
    // Empty arguments are not a reason to drop the warning; the sentence still comes out around
    // them.
    EXPECT_EQ(s(en.orphan("", "")),
              "The password for this host is still in the credential store (): ");
}

TEST_F(TextsTest, Ago) {
    // The inner ago() is the test builder that makes the value, and the outer one is the method
    // under test. Kinds 1 to 6 are never, just now, minutes, hours, days and a ready-made date.
    EXPECT_EQ(s(en.ago(ago(1))), "never");
    EXPECT_EQ(s(en.ago(ago(2))), "just now");
    EXPECT_EQ(s(en.ago(ago(3, 1))), "1 min ago");
    EXPECT_EQ(s(en.ago(ago(4, 2))), "2 h ago");
    EXPECT_EQ(s(ru.ago(ago(5, 3))), "3 д назад");
    EXPECT_EQ(s(en.ago(ago(6, 0, "12 Mar 2026"))), "12 Mar 2026");
    // Kind 6 shows only the date it was given, so without one the result is empty, as it is for
    // the kinds outside 1 to 6.
    EXPECT_EQ(s(en.ago(ago(6))), "");
    EXPECT_EQ(s(en.ago(ago(0))), "");
    EXPECT_EQ(s(en.ago(ago(7, 5))), "");
    // 2 to the power of 40 does not fit an int; clamp_count holds it at 2147483647, so the text
    // shows a large number and not a wrapped one.
    EXPECT_EQ(s(en.ago(ago(3, clamp_count(INT64_C(1) << 40)))), "2147483647 min ago");
}

TEST_F(TextsTest, HeadersFooterAndTheRest) {
    EXPECT_EQ(s(en.header(1)), "Nearby");
    EXPECT_EQ(s(ru.header(2)), "Недавние сеансы");
    EXPECT_EQ(s(en.header(0)), "");
    EXPECT_EQ(s(en.header_action(2)), "clear");
    EXPECT_EQ(s(en.header_action(1)), "");
    // Joins two separate times in one sentence, so each part takes its own wording: "never" for
    // one, "5 min ago" for the other.
    EXPECT_EQ(s(en.footer(ago(1), ago(3, 5))), "last connected never, saved 5 min ago");
    EXPECT_EQ(s(ru.footer(ago(2), ago(4, 1))), "подключался только что, сохранён 1 ч назад");
    EXPECT_EQ(s(en.new_host()), "New host");
    EXPECT_EQ(s(ru.new_host()), "Новый хост");
    EXPECT_EQ(s(en.browse_error("")), "");
    EXPECT_EQ(s(en.browse_error("daemon not running")),
              "Browsing could not be started: daemon not running");
}

TEST_F(TextsTest, QmlLookupsFillArgumentsInTheLanguagesForm) {
    // The number takes the language's decimal comma, 2.5 becoming 2,5, along with the translated
    // unit.
    EXPECT_EQ(s(ru.t("{} Mbit/s", {2.5})), "2,5 Мбит/с");
    EXPECT_EQ(s(en.t("{} fps", {60})), "60 fps");
    EXPECT_EQ(s(ru.t("Save “{}”", {"a{}b"})), "Сохранить «a{}b»");
    // One English word has two Russian translations, and the context alone decides: a toolbar's
    // View and a menu's View must not be merged.
    EXPECT_EQ(s(ru.tc("session toolbar", "View")), "Просмотр");
    EXPECT_EQ(s(ru.tc("menu", "View")), "Вид");
    EXPECT_EQ(s(ru.number(0.5)), "0,5");
}

}  // namespace
