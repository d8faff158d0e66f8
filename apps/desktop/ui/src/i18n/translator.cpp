/*
 * Turns English source texts into the chosen language and formats and parses numbers with that
 * language's decimal separator. The English text is itself the lookup key: it is searched in an
 * index built once from the catalog, and the pattern found is filled with arguments already turned
 * into strings. Plural texts take another path, from an id through plural_form to one pattern of
 * the plural catalog. Where no translation is found, text shows the English, while plural gives an
 * empty string.
 */
#include <QHash>
#include <QLocale>
#include <QVarLengthArray>

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "vellicast_ui/i18n.hpp"

namespace vellicast_ui::i18n {

namespace {

// The position is the Language value: match_language casts the index to Language, and
// decimal_separator indexes with it. Entries must therefore stand in the order of that enum.
constexpr LanguageInfo kLanguages[] = {
    {"", u'.'},
    {"ru", u','},
};

// Cuts a locale name at its first separator, so "ru-RU", "ru_RU" and "ru@x" all give "ru". The
// result is a view into the argument and must not outlive it.
QStringView language_part(QStringView name) {
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name[i];
        if (c == u'-' || c == u'_' || c == u'@') {
            return name.left(i);
        }
    }
    return name;
}

// The catalog as QStrings, indexed once on first use.
struct Index {
    // Stands at the same position as its catalog entry, so one index serves both texts and
    // catalog().
    struct Texts {
        QString english;
        QString russian;
    };
    std::vector<Texts> texts;
    QHash<QString, int> by_key;  // context + U+001F + English

    static QString key(QStringView context, QStringView english) {
        QString k;
        k.reserve(context.size() + english.size() + 1);
        k.append(context);
        // The separator keeps pairs apart that would otherwise join to the same string, such as
        // "ab" with "c" and "a" with "bc".
        k.append(QChar(0x1f));
        k.append(english);
        return k;
    }

    Index() {
        const auto entries = catalog();
        texts.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            texts.push_back(
                {QString::fromUtf8(entries[i].english), QString::fromUtf8(entries[i].russian)});
            // A later entry with the same context and English replaces the earlier one, since
            // insert overwrites.
            by_key.insert(key(QString::fromUtf8(entries[i].context), texts.back().english),
                          static_cast<int>(i));
        }
    }
};

const Index& index() {
    static const Index idx;
    return idx;
}

int find_index(QStringView context, QStringView english) {
    const Index& idx = index();
    if (!context.isEmpty()) {
        const auto it = idx.by_key.constFind(Index::key(context, english));
        if (it != idx.by_key.cend()) {
            return it.value();
        }
    }
    // Reached without a context, or when the pair with the context is not in the catalog. A
    // missing context thus falls back to the general wording before the lookup gives up with -1.
    const auto it = idx.by_key.constFind(Index::key(QStringView(), english));
    return it != idx.by_key.cend() ? it.value() : -1;
}

const PluralEntry* find_plural(Plural id) {
    for (const PluralEntry& p : plural_catalog()) {
        if (p.id == id) {
            return &p;
        }
    }
    return nullptr;
}

}  // namespace

std::span<const LanguageInfo> languages() {
    return kLanguages;
}

Language match_language(const QStringList& preferred) {
    if (preferred.isEmpty()) {
        return Language::English;
    }
    // Only the first preference counts: a list of "de" then "ru" does not choose Russian. An exact
    // name is tried before the bare language part, by which "ru-RU" finds "ru".
    const QString& first = preferred.front();
    const auto langs = languages();
    for (std::size_t i = 0; i < langs.size(); ++i) {
        if (first == QLatin1String(langs[i].name)) {
            return static_cast<Language>(i);
        }
    }
    const QStringView part = language_part(first);
    for (std::size_t i = 0; i < langs.size(); ++i) {
        const QString name = QString::fromLatin1(langs[i].name);
        if (part == language_part(name)) {
            return static_cast<Language>(i);
        }
    }
    return Language::English;
}

QStringList system_preferred_languages() {
    return QLocale::system().uiLanguages();
}

int plural_form(Language language, std::int32_t n) {
    switch (language) {
        case Language::Russian: {
            // The last digit and the last two digits decide: 21 gives form 0 and 22 gives form 1,
            // but 11 and 12 give form 2. A C++ remainder keeps the sign of n, so negative ones are
            // shifted into 0..9 and 0..99 before the comparisons.
            int a = n % 10;
            if (a < 0) a += 10;
            int b = n % 100;
            if (b < 0) b += 100;
            if (a == 1 && b != 11) return 0;
            if (a >= 2 && a <= 4 && (b < 10 || b >= 20)) return 1;
            return 2;
        }
        case Language::English:
            break;
    }
    return n == 1 ? 0 : 1;
}

const CatalogEntry* find_entry(QStringView context, QStringView english) {
    const int i = find_index(context, english);
    return i < 0 ? nullptr : &catalog()[static_cast<std::size_t>(i)];
}

// Replaces each "{}" with the next argument in order, so "{} of {}" with 2 and 5 gives "2 of 5".
// Placeholders carry no index, hence a translation must keep the order of the English. The pattern
// is scanned once, and braces inside an inserted argument stay as they are.
QString fill(QStringView pattern, std::span<const QString> args, const QString* count) {
    QString out;
    out.reserve(pattern.size() + 16);
    std::size_t next = 0;
    qsizetype i = 0;
    while (i < pattern.size()) {
        if (pattern[i] == u'{' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == u'}') {
                if (next < args.size()) {
                    out.append(args[next]);
                }
                // Moves on even when the arguments have run out; the placeholder then leaves
                // nothing behind.
                ++next;
                i += 2;
                continue;
            }
            // "{n}" is special only when a count is passed, as plural does; elsewhere it is copied
            // literally.
            if (count != nullptr && pattern[i + 1] == u'n' && i + 2 < pattern.size() &&
                pattern[i + 2] == u'}') {
                out.append(*count);
                i += 3;
                continue;
            }
        }
        out.append(pattern[i]);
        ++i;
    }
    return out;
}

QChar Translator::decimal_separator() const {
    return QChar(languages()[static_cast<std::size_t>(language_)].decimal_separator);
}

QString Translator::text(QStringView english, std::initializer_list<Arg> args) const {
    return text_in(QStringView(), english, std::span<const Arg>(args.begin(), args.size()));
}

QString Translator::text(QStringView english, std::span<const Arg> args) const {
    return text_in(QStringView(), english, args);
}

QString Translator::text_in(QStringView context, QStringView english,
                            std::span<const Arg> args) const {
    QVarLengthArray<QString, 4> filled;
    for (const Arg& a : args) {
        filled.append(arg_text(a));
    }
    const std::span<const QString> values(filled.data(), static_cast<std::size_t>(filled.size()));
    const int i = find_index(context, english);
    // English needs no catalog text, because the key is already the wording. An unknown key is
    // shown in English as well.
    if (i < 0 || language_ == Language::English) {
        return fill(english, values);
    }
    return fill(index().texts[static_cast<std::size_t>(i)].russian, values);
}

QString Translator::plural(Plural entry, std::int32_t n, std::initializer_list<Arg> args) const {
    const PluralEntry* p = find_plural(entry);
    if (p == nullptr) {
        return {};
    }
    const int form = plural_form(language_, n);
    const char* pattern = nullptr;
    if (language_ == Language::Russian) {
        pattern = p->russian[form < 3 ? form : 0];
    } else {
        pattern = p->english[form < 2 ? form : 0];
    }
    QVarLengthArray<QString, 4> filled;
    for (const Arg& a : args) {
        filled.append(arg_text(a));
    }
    // The count fills "{n}" apart from args, so it does not use up a "{}" position.
    const QString count = number(static_cast<long long>(n));
    return fill(QString::fromUtf8(pattern),
                std::span<const QString>(filled.data(), static_cast<std::size_t>(filled.size())),
                &count);
}

QString Translator::number(long long v) const {
    return QString::number(v);
}

QString Translator::number(double v) const {
    // Below 9.0e15, which is under 2^53, a double holds every whole number exactly, so the cast
    // loses nothing and 3.0 reads "3".
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) {
        return QString::number(static_cast<long long>(v));  // also turns -0 into "0"
    }
    // Fixed notation can need over 300 characters for very large or very small doubles, and 400
    // leaves room for them. The digits come with a point, which is then replaced: 2.5 reads "2,5"
    // in Russian.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s = res.ec == std::errc() ? std::string(buf, res.ptr) : std::to_string(v);
    QString out = QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
    out.replace(u'.', decimal_separator());
    return out;
}

QString Translator::arg_text(const Arg& arg) const {
    switch (arg.kind()) {
        case Arg::Kind::Text:
            return arg.text();
        case Arg::Kind::Integer:
            return number(arg.integer());
        case Arg::Kind::Real:
            return number(arg.real());
    }
    return {};
}

// Accepts an optional sign, ASCII digits and at most one decimal separator of the current
// language. In Russian "1,5" gives 1.5 and "1.5" gives no value. Spaces, grouping marks and
// exponents are refused.
std::optional<double> Translator::parse_number(QStringView text) const {
    const QChar sep = decimal_separator();
    std::string ascii;
    ascii.reserve(static_cast<std::size_t>(text.size()));
    qsizetype i = 0;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        // A plus is skipped and not copied, because from_chars does not accept one.
        if (text[i] == u'-') ascii.push_back('-');
        ++i;
    }
    int digits = 0;
    bool seen_separator = false;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c >= u'0' && c <= u'9') {
            ascii.push_back(static_cast<char>(c.unicode()));
            ++digits;
        } else if (c == sep && !seen_separator) {
            seen_separator = true;
            ascii.push_back('.');
        } else {
            return std::nullopt;
        }
    }
    if (digits == 0) {
        return std::nullopt;
    }
    double value = 0;
    const auto res = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    // A value out of the range of double gives no result, and neither does text that from_chars
    // leaves partly unread.
    if (res.ec != std::errc() || res.ptr != ascii.data() + ascii.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace vellicast_ui::i18n
