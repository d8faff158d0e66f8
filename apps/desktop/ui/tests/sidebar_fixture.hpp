// The host sidebar on its own, with a row model the test fills as the
// application would, and rows for every kind of line.
#pragma once

#include <QQuickItem>
#include <QTest>

#include <vector>

#include "support/builders.hpp"
#include "support/qml_fixture.hpp"
#include "vellicast_ui/models.hpp"

namespace vellicast_ui::testing {

class SidebarFixture : public QmlFixture {
  protected:
    void SetUp() override {
        QmlFixture::SetUp();
        globals().hosts.write_rows(&rows_);
    }
    void TearDown() override { QmlFixture::TearDown(); }

    // Loads the sidebar at a size; the rows may be set before or after.
    bool load_sidebar(QSize size = QSize(300, 600), qreal inset = 0) {
        globals().hosts.write_rows(&rows_);
        const QByteArray qml = "import QtQuick\nimport Vellicast.Ui\nSidebar { title_inset: " +
                               QByteArray::number(inset) + " }";
        if (!load_text(qml, size)) return false;
        root()->setWidth(size.width());
        root()->setHeight(size.height());
        relayout();
        return true;
    }

    // A saved host, a discovered host with its header and two recent
    // sessions, one of them with a connecting tab.
    static std::vector<HostRow> every_kind() {
        std::vector<HostRow> rows;
        HostRow office = host_row("b:office", "Office Mac", "office.example.org", Tone::Connected);
        rows.push_back(office);
        HostRow lab = host_row("b:lab", "Build server with a rather long name that will not fit",
                               "build-server.internal.example.org:5901", Tone::Offline);
        lab.view_only = true;
        rows.push_back(lab);
        rows.push_back(header_row(1, "h:nearby"));
        rows.push_back(host_row("d:studio", "Studio iMac", "Screen Sharing", Tone::Seen));
        rows.push_back(header_row(2, "h:recent"));
        HostRow recent = host_row("r:0", "10.0.0.8", "VNC", Tone::Connecting);
        recent.ago = ago(3, 5);
        rows.push_back(recent);
        HostRow older = host_row("r:1", "media-pc", "RDP", Tone::Offline);
        older.ago = ago(5, 2);
        older.accent = true;
        rows.push_back(older);
        return rows;
    }

    // Lets bindings run and the positioners and the list lay out, which
    // they do when the window is next drawn.
    void relayout() {
        settle();
        (void)grab();
        settle();
    }

    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(&view(), key, modifiers);
        settle();
    }

    HostRowModel rows_;
};

}  // namespace vellicast_ui::testing
