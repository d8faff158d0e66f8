// Texts: pure functions that turn the codes and raw values of the records into
// translated sentences, plus the lookups the QML files use for their fixed
// texts. Arguments are inserted as they are, never translated.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <span>

#include "vellicast_ui/codes.hpp"
#include "vellicast_ui/i18n.hpp"
#include "vellicast_ui/records.hpp"
#include "vellicast_ui/singleton.hpp"

namespace vellicast_ui {

class Texts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    VELLICAST_UI_APP_OWNED(Texts)

  public:
    explicit Texts(i18n::Translator translator, QObject* parent = nullptr);

    const i18n::Translator& translator() const { return translator_; }

    Q_INVOKABLE QString failure_title(int kind) const;
    Q_INVOKABLE QString failure_text(int code, const QString& detail) const;
    Q_INVOKABLE QString status(int code, const QString& host, int a, int b, int c) const;
    Q_INVOKABLE QString security(int kind) const;
    Q_INVOKABLE QString detail(const QString& base, bool view_only, bool exclusive, int mode) const;
    Q_INVOKABLE QString problem(const vellicast_ui::ProblemRow& row) const;
    Q_INVOKABLE QString problem_count(int n) const;
    Q_INVOKABLE QString orphan(const QString& reference, const QString& error) const;
    Q_INVOKABLE QString ago(const vellicast_ui::Ago& a) const;
    Q_INVOKABLE QString header(int section) const;
    Q_INVOKABLE QString header_action(int section) const;
    Q_INVOKABLE QString footer(const vellicast_ui::Ago& last_connected,
                               const vellicast_ui::Ago& saved) const;
    Q_INVOKABLE QString new_host() const;
    Q_INVOKABLE QString browse_error(const QString& detail) const;

    // A fixed text of a QML file in the active language, "{}" filled from the
    // arguments (numbers in the language's number form). `tc` names the
    // component for the texts that read differently by place ("View").
    Q_INVOKABLE QString t(const QString& english, const QVariantList& args = {}) const;
    Q_INVOKABLE QString tc(const QString& context, const QString& english,
                           const QVariantList& args = {}) const;
    // A number in the active language's form (decimal separator).
    Q_INVOKABLE QString number(double value) const;

    // The English texts the functions above choose from, by code (index 0 is
    // code 0); exposed so that tests can check each against the catalog.
    static std::span<const char* const> failure_titles();
    static std::span<const char* const> failure_texts();
    static std::span<const char* const> status_texts();
    static std::span<const char* const> security_texts();
    static std::span<const char* const> problem_reasons();

  private:
    i18n::Translator translator_;
};

}  // namespace vellicast_ui
