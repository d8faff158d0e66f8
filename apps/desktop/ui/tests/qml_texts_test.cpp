// Every fixed text a QML file of the module asks for must be in the catalog,
// written as a literal so that this check can see it.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include "vellicast_ui/i18n.hpp"

namespace {

// Turns the source spelling of a literal into the text to look up: `\"` becomes `"` and `\\`
// becomes `\`. Other escapes stay as written.
QString unescape(QString s) {
    s.replace(QStringLiteral("\\\""), QStringLiteral("\""));
    s.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    return s;
}

TEST(QmlTexts, EveryRequestedTextIsInTheCatalog) {
    const QString root = QStringLiteral(VELLICAST_UI_SOURCE_DIR);
    const QRegularExpression call(QString::fromLatin1(R"re(Texts\.(tc?)\s*\()re"));
    // `\G` ties the match to the offset given to match(). Without it, a call such as Texts.t(name)
    // would pick up some later string in the file.
    const QRegularExpression plain(QString::fromLatin1(R"re(\G\s*"((?:[^"\\]|\\.)*)")re"));
    // Group 1 is the context and group 2 the text, whereas `plain` has the text in group 1.
    const QRegularExpression withContext(
        QString::fromLatin1(R"re(\G\s*"([^"]*)"\s*,\s*"((?:[^"\\]|\\.)*)")re"));
    int files = 0;
    for (const QString& folder : {root + "/qml", root + "/tests/qml"}) {
        QDirIterator it(folder, {"*.qml"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
            const QString qml = QString::fromUtf8(f.readAll());
            ++files;
            auto calls = call.globalMatch(qml);
            while (calls.hasNext()) {
                const auto c = calls.next();
                const int line = qml.left(c.capturedStart()).count(u'\n') + 1;
                const std::string where = path.toStdString() + ":" + std::to_string(line);
                const bool contextual = c.captured(1) == QLatin1String("tc");
                // Matching starts just behind the opening parenthesis, where `call` ended.
                const auto m = (contextual ? withContext : plain).match(qml, c.capturedEnd());
                if (!m.hasMatch()) {
                    ADD_FAILURE() << where << ": the text must be a string literal";
                    continue;
                }
                const QString context = contextual ? m.captured(1) : QString();
                const QString english = unescape(m.captured(contextual ? 2 : 1));
                EXPECT_NE(vellicast_ui::i18n::find_entry(context, english), nullptr)
                    << where << ": \"" << english.toStdString() << "\" is not in the catalog";
            }
        }
    }
    // With a wrong folder the loops would find nothing and the test would pass without checking
    // anything.
    EXPECT_GT(files, 0);
}

}  // namespace
