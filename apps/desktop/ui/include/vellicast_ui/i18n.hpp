// Translation of the window's texts: the English/Russian catalog compiled into
// the program, the choice of language, plural rules, "{}" substitution and the
// language's number form.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

namespace vellicast_ui::i18n {

// Registered languages; the value is the language index.
enum class Language : int { English = 0, Russian = 1 };

struct LanguageInfo {
    const char* name;  // "" for English, the language the texts are written in
    char16_t decimal_separator;
};

std::span<const LanguageInfo> languages();

// Picks the language from the system's preferred-language list: only the
// first entry counts; an exact name match wins, then the part before the first
// '-', '_' or '@' is compared with each registered name's part, in index order.
// Anything else (or an empty list) is English.
Language match_language(const QStringList& preferred);

// The system's preferred languages, most preferred first.
QStringList system_preferred_languages();

// Index of the plural form for count n in the language's rule (English:
// one/other, Russian: one/few/many, with non-negative remainders).
int plural_form(Language language, std::int32_t n);

// The entries with a count.
enum class Plural { ProblemCount, MinutesAgo, HoursAgo, DaysAgo };

// One argument of a text: a text inserted as it is, or a number written in the
// active language's number form.
class Arg {
  public:
    enum class Kind { Text, Integer, Real };
    Arg(QString text) : kind_(Kind::Text), text_(std::move(text)) {}              // NOLINT
    Arg(const char* utf8) : kind_(Kind::Text), text_(QString::fromUtf8(utf8)) {}  // NOLINT
    Arg(int v) : kind_(Kind::Integer), integer_(v) {}                             // NOLINT
    Arg(unsigned v) : kind_(Kind::Integer), integer_(v) {}                        // NOLINT
    Arg(long v) : kind_(Kind::Integer), integer_(v) {}                            // NOLINT
    Arg(long long v) : kind_(Kind::Integer), integer_(v) {}                       // NOLINT
    Arg(double v) : kind_(Kind::Real), real_(v) {}                                // NOLINT
    Arg(float v) : kind_(Kind::Real), real_(v) {}                                 // NOLINT

    Kind kind() const { return kind_; }
    const QString& text() const { return text_; }
    long long integer() const { return integer_; }
    double real() const { return real_; }

  private:
    Kind kind_;
    QString text_;
    long long integer_ = 0;
    double real_ = 0;
};

// One catalog entry: the English source text, the component that shows it
// (empty for texts every component shares) and its Russian text.
struct CatalogEntry {
    const char* context;
    const char* english;
    const char* russian;
};

struct PluralEntry {
    Plural id;
    const char* english[2];  // one, other
    const char* russian[3];  // one, few, many
};

std::span<const CatalogEntry> catalog();
std::span<const PluralEntry> plural_catalog();

// Looks an entry up: the entry of that component first, else the shared one.
// nullptr when the text is not in the catalog.
const CatalogEntry* find_entry(QStringView context, QStringView english);

// Fills the pattern in one left-to-right pass: each "{}" takes the next
// argument (nothing once they run out), "{n}" the count when one is given.
// Inserted text is never scanned again, so an argument that itself contains
// "{}" stays as it is.
QString fill(QStringView pattern, std::span<const QString> args, const QString* count = nullptr);

class Translator {
  public:
    explicit Translator(Language language = Language::English) : language_(language) {}
    static Translator from_preferred(const QStringList& preferred) {
        return Translator(match_language(preferred));
    }

    Language language() const { return language_; }
    QChar decimal_separator() const;

    // The active language's text of the shared entry, arguments filled in.
    // A text missing from the catalog is shown in English.
    QString text(QStringView english, std::initializer_list<Arg> args = {}) const;
    QString text(QStringView english, std::span<const Arg> args) const;
    // The same for the entry of one component (for texts that differ by place).
    QString text_in(QStringView context, QStringView english, std::span<const Arg> args = {}) const;

    QString plural(Plural entry, std::int32_t n, std::initializer_list<Arg> args = {}) const;

    // Plain decimal form: integers without a fraction and without group
    // separators, the language's decimal separator.
    QString number(long long v) const;
    QString number(double v) const;
    QString arg_text(const Arg& arg) const;

    // Strict reading of a decimal number in the language's form: an optional
    // sign, digits, optionally the decimal separator and digits; no blanks, no
    // group separators, no exponent. Anything else is not a number.
    std::optional<double> parse_number(QStringView text) const;

  private:
    Language language_;
};

}  // namespace vellicast_ui::i18n
