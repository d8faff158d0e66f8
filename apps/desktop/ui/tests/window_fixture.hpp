// A real AppWindow made through the facade, with the globals and the models
// the application would own, shown offscreen.
#pragma once

#include <QCoreApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringListModel>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "support/builders.hpp"
#include "support/find_item.hpp"
#include "support/qml_fixture.hpp"
#include "vellicast_ui/app_window.hpp"
#include "vellicast_ui/models.hpp"

namespace vellicast_ui::testing {

// What the window tells the application from the moment this is made: the
// facade's own signals (the state's reports) and the calls QML makes of the
// window commands and the area reports, by name.
class WindowRecorder {
  public:
    WindowRecorder(AppWindowFacade& facade, Globals& globals)
        : facade_(&facade), globals_(globals) {
        clear();
    }
    std::vector<QVariantList> calls_of(const std::string& name) const {
        std::vector<QVariantList> out = facade_.calls_of(name);
        for (const CallLog* log : logs()) {
            for (const QVariantList& c : log->calls_of(name)) out.push_back(c);
        }
        return out;
    }
    std::vector<std::string> callback_names() const {
        std::vector<std::string> out = facade_.callback_names();
        for (const CallLog* log : logs()) {
            for (const std::string& n : log->callback_names()) out.push_back(n);
        }
        return out;
    }
    void clear() {
        facade_.clear();
        globals_.window_commands.clear();
        globals_.area_reports.clear();
    }

  private:
    std::vector<const CallLog*> logs() const {
        return {&globals_.window_commands, &globals_.area_reports};
    }
    SignalRecorder facade_;
    Globals& globals_;
};

class WindowFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ensure_application();
        make(i18n::Language::English);
    }

    void TearDown() override { destroy(); }

    void destroy() {
        if (globals_) globals_->window_commands.window = nullptr;
        facade_.reset();  // the window goes before the engine and the globals
        engine_.reset();
        globals_.reset();
    }

    void make(i18n::Language language) {
        destroy();
        globals_ = std::make_unique<Globals>(language);
        globals_->install();
        globals_->hosts.write_editor(&editor_);
        engine_ = std::make_unique<QQmlEngine>();
        auto made = AppWindowFacade::create(*engine_, globals_->hosts, globals_->updates);
        ASSERT_TRUE(made) << made.error().message.toStdString();
        facade_ = std::move(made).value();
        globals_->window_commands.window = facade_.get();
        facade_->state().set_tabs(&tabs_);
        facade_->state().set_displays(&displays_);
        facade_->state().set_transfers(&transfers_);
        window()->show();
        settle();
    }

    AppWindowFacade& facade() { return *facade_; }
    QQuickWindow* window() { return facade_->window(); }
    Globals& globals() { return *globals_; }

    // By objectName through the object tree and the visual tree.
    template <class T = QQuickItem>
    T* find(const QString& name) {
        return qobject_cast<T*>(find_in(window()->contentItem(), name));
    }

    static QObject* find_in(QQuickItem* from, const QString& name) {
        return find_by_name(from, name);
    }

    static void settle(int rounds = 3) {
        for (int i = 0; i < rounds; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // The centre of an item in window coordinates.
    static QPoint centre_of(const QQuickItem* item) {
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    }

    // The sheet's scroll bar is shown and nothing the column draws lies
    // under it: every visible leaf item of the column that reaches into the
    // bar's rows ends left of the bar.
    void expect_scroll_bar_clear_of_the_column() {
        QQuickItem* bar = find("sheet_scroll_bar");
        QQuickItem* column = find("sheet_column");
        ASSERT_TRUE(bar && column);
        ASSERT_TRUE(bar->isVisible());
        const QRectF under = bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height()));
        ASSERT_GT(under.width(), 0);
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
            if (!item->isVisible() || item->opacity() == 0) return;
            bool leaf = true;
            for (QQuickItem* child : item->childItems()) {
                if (child->isVisible()) leaf = false;
                walk(child);
            }
            if (!leaf || item->width() <= 0 || item->height() <= 0) return;
            const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            if (r.bottom() <= under.top() || r.top() >= under.bottom()) return;
            EXPECT_LE(r.right(), under.left())
                << item->metaObject()->className() << " " << item->objectName().toStdString()
                << " at " << r.left() << "," << r.top() << " reaches under the scroll bar";
        };
        walk(column);
    }

    void click(const QQuickItem* item, Qt::MouseButton button = Qt::LeftButton) {
        ASSERT_NE(item, nullptr);
        QTest::mouseClick(window(), button, Qt::NoModifier, centre_of(item));
        settle();
    }

    // The host editor open on a new host of the protocol (0 VNC, 1 RDP).
    void open_new_host_editor(int protocol) {
        Hosts& h = globals().hosts;
        h.write_protocol(protocol);
        h.write_name(QStringLiteral("Build server"));
        h.write_host(QStringLiteral("build.example.org"));
        EditorData d;
        d.is_new = true;
        editor_.replace_rows({d});
        settle();
    }

    void open_tabs(int count) {
        // The four tones of a tab, in turn.
        const Tone tones[] = {Tone::Connecting, Tone::Connected, Tone::Waiting, Tone::Trouble};
        std::vector<TabData> rows;
        for (int i = 0; i < count; ++i) {
            rows.push_back(tab(QStringLiteral("host-%1.example.net").arg(i + 1), 0, tones[i % 4]));
        }
        tabs_.set_rows(std::move(rows));
        settle();
    }

    TabDataModel tabs_;
    QStringListModel displays_;
    TransferRowModel transfers_;
    EditorDataModel editor_;

  private:
    std::unique_ptr<Globals> globals_;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<AppWindowFacade> facade_;
};

}  // namespace vellicast_ui::testing
