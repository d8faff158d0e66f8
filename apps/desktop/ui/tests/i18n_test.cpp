/*
 * Checks the translation layer from language choice to finished text. A Translator holds one
 * language; it looks the English text up in the catalogue, falls back to the English when there is
 * no entry, and fills the placeholders, writing numbers in the form of that language. Plural texts
 * first choose a form by count. Most tests pin exact output, while the catalogue test walks the
 * tables themselves, so new entries are checked for matching placeholders, duplicates and
 * reachability as they are added.
 */
#include <gtest/gtest.h>

#include <QSet>
#include <QString>

#include <climits>

#include "vellicast_ui/i18n.hpp"

using namespace vellicast_ui::i18n;

namespace {

// Gives UTF-8 that compares with the literals and prints legibly when a check fails.
std::string s(const QString& q) {
    return q.toStdString();
}

TEST(LanguageMatch, FirstPreferredLanguageDecides) {
    struct Case {
        QStringList preferred;
        Language expected;
    };
    // The language part must be exactly "ru", ending at "-", "_", "@" or the end of the tag; "rus"
    // and "r" do not match. Whatever is not Russian becomes English, and so does an empty list.
    const Case cases[] = {
        {{"ru-RU"}, Language::Russian},
        {{"ru"}, Language::Russian},
        {{"ru_UA"}, Language::Russian},
        {{"ru@latin"}, Language::Russian},
        {{"en-GB"}, Language::English},
        {{"de-DE"}, Language::English},
        {{"uk-UA"}, Language::English},
        {{"rus"}, Language::English},
        {{"r"}, Language::English},
        {{""}, Language::English},
        {{}, Language::English},
        // Only the first entry counts.
        {{"de-DE", "ru-RU"}, Language::English},
        {{"ru-RU", "en-US"}, Language::Russian},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(match_language(c.preferred), c.expected) << s(c.preferred.join(','));
    }
}

TEST(PluralRules, RussianFormsWithNonNegativeRemainders) {
    // Form 0 goes with a last digit of 1, form 1 with 2 to 4 and form 2 with the rest, but last
    // two digits of 11 to 14 give form 2. C++ remainders of negative numbers are negative and must
    // be shifted up first: -9 gives 1 and 91, so form 0, while -11 gives 9 and 89, so form 2.
    const std::pair<int, int> cases[] = {
        {1, 0},   {21, 0}, {101, 0}, {2, 1},  {3, 1},   {4, 1},   {22, 1},      {104, 1},
        {0, 2},   {5, 2},  {11, 2},  {12, 2}, {14, 2},  {19, 2},  {25, 2},      {111, 2},
        {112, 2}, {-1, 2}, {-9, 0},  {-8, 1}, {-11, 2}, {-91, 2}, {INT_MAX, 2},
    };
    for (auto [n, form] : cases) {
        EXPECT_EQ(plural_form(Language::Russian, n), form) << n;
    }
    // INT_MIN's remainders are 2 and 52 after correction: "few".
    EXPECT_EQ(plural_form(Language::Russian, INT_MIN), 1);
}

TEST(PluralRules, EnglishOneAndOther) {
    EXPECT_EQ(plural_form(Language::English, 1), 0);
    // The singular is for exactly 1. Neither -1 nor 21 takes it, unlike Russian, where 21 does.
    for (int n : {0, 2, -1, 11, 21, INT_MIN}) {
        EXPECT_EQ(plural_form(Language::English, n), 1) << n;
    }
}

TEST(PluralEntries, FormChosenAndCountFilled) {
    const Translator en(Language::English), ru(Language::Russian);
    EXPECT_EQ(s(en.plural(Plural::ProblemCount, 1)), "1 host file could not be read");
    EXPECT_EQ(s(en.plural(Plural::ProblemCount, 2)), "2 host files could not be read");
    EXPECT_EQ(s(en.plural(Plural::ProblemCount, -1)), "-1 host files could not be read");
    EXPECT_EQ(s(ru.plural(Plural::ProblemCount, 21)), "21 файл хоста не удалось прочитать");
    EXPECT_EQ(s(ru.plural(Plural::ProblemCount, 3)), "3 файла хоста не удалось прочитать");
    EXPECT_EQ(s(ru.plural(Plural::ProblemCount, 12)), "12 файлов хоста не удалось прочитать");
    // The sign stays in the text although the form is chosen from the corrected remainders, here 1
    // and 91, which give the same form as 21.
    EXPECT_EQ(s(ru.plural(Plural::ProblemCount, -9)), "-9 файл хоста не удалось прочитать");
    // The relative times read the same for every count.
    for (int n : {0, 1, 2, 5, 11, 21, -3}) {
        const QString c = QString::number(n);
        EXPECT_EQ(en.plural(Plural::MinutesAgo, n), c + " min ago");
        EXPECT_EQ(en.plural(Plural::HoursAgo, n), c + " h ago");
        EXPECT_EQ(en.plural(Plural::DaysAgo, n), c + " d ago");
        EXPECT_EQ(ru.plural(Plural::MinutesAgo, n), c + QString::fromUtf8(" мин назад"));
        EXPECT_EQ(ru.plural(Plural::HoursAgo, n), c + QString::fromUtf8(" ч назад"));
        EXPECT_EQ(ru.plural(Plural::DaysAgo, n), c + QString::fromUtf8(" д назад"));
    }
}

TEST(Fill, OnePassLeftToRight) {
    const QString a[] = {"{}", "{n}", "x"};
    // An argument that itself holds a placeholder is never filled again.
    EXPECT_EQ(s(fill(u"{} and {} and {}", a)), "{} and {n} and x");
    const QString count = "7";
    // Both kinds of placeholder are filled in the same pass: "{n}" takes the count, and the "{}"
    // brought in by the first argument stays as text.
    EXPECT_EQ(s(fill(u"{n}: {}", std::span<const QString>(a, 2), &count)), "7: {}");
    // Too few arguments leave nothing; extra ones are ignored.
    const QString one[] = {"A"};
    EXPECT_EQ(s(fill(u"{}-{}", one)), "A-");
    EXPECT_EQ(s(fill(u"plain", one)), "plain");
    // Unpaired braces and "{n}" without a count are text.
    EXPECT_EQ(s(fill(u"{ {x} {n} }{", one)), "{ {x} {n} }{");
    // The inner pair is the placeholder and the outer braces are kept. Doubling a brace is not an
    // escape here, unlike in std::format.
    EXPECT_EQ(s(fill(u"{{}}", one)), "{A}");
}

TEST(Translate, ArgumentsAreNotTranslatedOrRefilled) {
    const Translator ru(Language::Russian);
    EXPECT_EQ(s(ru.text(u"Sign in to {}", {"Cancel {}"})), "Вход на Cancel {}");
    // Arguments go in from left to right, so a translation has to keep them in the order of the
    // English text; it cannot swap the attempt and the total.
    EXPECT_EQ(s(ru.text(u"Connection lost, retrying in {}s (attempt {} of {})", {5, 2, 8})),
              "Связь потеряна, повтор через 5 с (попытка 2 из 8)");
    EXPECT_EQ(s(ru.text(u"Save {} items", {3})), "Сохранить объекты: 3");
}

TEST(Translate, MissingTextFallsBackToEnglish) {
    const Translator ru(Language::Russian);
    EXPECT_EQ(s(ru.text(u"Not in the table {}", {"x"})), "Not in the table x");
    // Confirms that the text really is absent; with an entry in the table the line above would no
    // longer test the fallback.
    EXPECT_EQ(find_entry(u"", u"Not in the table {}"), nullptr);
}

TEST(Translate, ViewDiffersByPlace) {
    const Translator ru(Language::Russian), en(Language::English);
    // One English word has two Russian translations, so the caller has to name the place. Looking
    // it up under the wrong one gives a valid but unsuitable word.
    EXPECT_EQ(s(ru.text_in(u"session toolbar", u"View")), "Просмотр");
    EXPECT_EQ(s(ru.text_in(u"menu", u"View")), "Вид");
    EXPECT_EQ(s(en.text_in(u"menu", u"View")), "View");
    // Shared texts are found from any place.
    EXPECT_EQ(s(ru.text_in(u"menu", u"Cancel")), "Отмена");
}

TEST(Translate, TextsEqualInBothLanguages) {
    const Translator ru(Language::Russian);
    EXPECT_EQ(s(ru.text(u"{}, {}", {"a", "b"})), "a, b");
    EXPECT_EQ(s(ru.text(u"{} %", {50})), "50 %");
    EXPECT_EQ(s(ru.text(u"Remembered  {}", {"AB"})), "Запомнен    AB");
    EXPECT_EQ(s(ru.text(u" The previous choice was declined; choose again.")),
              " Прошлый выбор отклонён; выберите снова.");
}

TEST(Catalog, EveryTranslationKeepsItsPlaceholders) {
    QSet<QString> seen;
    for (const CatalogEntry& e : catalog()) {
        const QString en = QString::fromUtf8(e.english), ru = QString::fromUtf8(e.russian);
        EXPECT_FALSE(ru.isEmpty()) << e.english;
        // A translation with fewer placeholders would silently drop an argument, and one with more
        // would leave a gap, since fill() reports neither.
        EXPECT_EQ(en.count(u"{}"), ru.count(u"{}")) << e.english;
        EXPECT_EQ(en.endsWith(u'…'), ru.endsWith(u'…')) << e.english;
        EXPECT_EQ(en.startsWith(u' '), ru.startsWith(u' ')) << e.english;
        const QString key = QString::fromUtf8(e.context) + u'|' + en;
        EXPECT_FALSE(seen.contains(key)) << "twice: " << e.english;
        seen.insert(key);
        // Compares addresses, so the lookup must return this very entry and not an equal one. The
        // loop variable has to stay a reference for that; a copy would have another address.
        EXPECT_EQ(find_entry(QString::fromUtf8(e.context), en), &e) << e.english;
    }
    // Collects the English texts without their context, so a word listed for several places, such
    // as "View", counts once. Adding or removing a text changes the total expected below.
    QSet<QString> english;
    for (const CatalogEntry& e : catalog()) english.insert(QString::fromUtf8(e.english));
    // 298 texts, the save card's two lines for a request that went nowhere,
    // the certificate card's title and explanation for a first certificate,
    // the update card's line for a build without an update server, the
    // names assistive technology hears for the statistics toggle, the main
    // menu button, the host list and the port, width and height fields, the
    // certificate card's title and explanation for a host that offers only
    // standard RDP security, and the status line of a host that sends only
    // surface commands.
    EXPECT_EQ(english.size(), 312);
    for (const PluralEntry& p : plural_catalog()) {
        // Each form needs the count, the singular too: Russian uses its first form for 21 and 101
        // as well as 1, so a number written into the text would be wrong.
        for (const char* f : p.english) EXPECT_TRUE(QString::fromUtf8(f).contains(u"{n}"));
        for (const char* f : p.russian) EXPECT_TRUE(QString::fromUtf8(f).contains(u"{n}"));
    }
}

TEST(Numbers, PlainDecimalFormWithTheLanguagesSeparator) {
    const Translator en(Language::English), ru(Language::Russian);
    EXPECT_EQ(s(en.number(1.5)), "1.5");
    EXPECT_EQ(s(ru.number(1.5)), "1,5");
    EXPECT_EQ(s(ru.number(-0.25)), "-0,25");
    EXPECT_EQ(s(en.number(1234567.0)), "1234567");  // no group separators
    EXPECT_EQ(s(ru.number(1234567LL)), "1234567");
    // Negative zero prints without its sign, so a value rounded to zero never shows as "-0".
    EXPECT_EQ(s(en.number(-0.0)), "0");
    // Large values are written out in full; the exponent form would not be accepted by
    // parse_number either.
    EXPECT_EQ(s(en.number(1e21)), "1000000000000000000000");
    EXPECT_EQ(s(en.number(0.1)), "0.1");
    // Numeric arguments pass through the same formatting, so the decimal comma appears inside
    // translated texts without work by the caller.
    EXPECT_EQ(s(ru.text(u"{} Mbit/s", {2.5})), "2,5 Мбит/с");
    EXPECT_EQ(s(en.text(u"{} Mbit/s", {2.5})), "2.5 Mbit/s");
}

TEST(Numbers, StrictParsingInTheLanguagesForm) {
    const Translator en(Language::English), ru(Language::Russian);
    struct Case {
        const char* text;
        std::optional<double> en;
        std::optional<double> ru;
    };
    // Accepted are an optional sign, ASCII digits and at most one separator of the language, with
    // at least one digit. Digits may be missing on one side, so ".5" and "5." parse in English.
    // Blanks, exponents, grouping, hex and other scripts' digits are refused, and the other
    // language's separator is an error rather than a guess: "5900,5" is 5900.5 in Russian and
    // nothing in English.
    const Case cases[] = {
        {"5900", 5900, 5900},
        {"80.5", 80.5, std::nullopt},
        {"5900,5", std::nullopt, 5900.5},
        {"-3", -3, -3},
        {"+7", 7, 7},
        {"", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"1,000.5", std::nullopt, std::nullopt},
        {".5", 0.5, std::nullopt},
        {"5.", 5, std::nullopt},
        {".", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"1.2.3", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"١٢", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(en.parse_number(QString::fromUtf8(c.text)), c.en) << "en " << c.text;
        EXPECT_EQ(ru.parse_number(QString::fromUtf8(c.text)), c.ru) << "ru " << c.text;
    }
}

}  // namespace
