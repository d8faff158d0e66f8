// Builders for the UI records: a record with its defaults, changed by the
// fields a test names, e.g.
//   auto row = build<HostRow>([](HostRow& r) { r.key = "b:1"; r.name = "mac"; });
#pragma once

#include <QString>

#include <utility>

#include "vellicast_ui/records.hpp"

namespace vellicast_ui::testing {

using codes::Tone;

// A tone as the records carry it.
constexpr int code(Tone tone) {
    return static_cast<int>(tone);
}

template <class T, class F>
T build(F&& fill) {
    T record{};
    std::forward<F>(fill)(record);
    return record;
}

inline Ago ago(int kind, int count = 0, QString text = {}) {
    Ago a;
    a.kind = kind;
    a.count = count;
    a.text = std::move(text);
    return a;
}

inline HostRow host_row(QString key, QString name, QString detail = {}, Tone tone = Tone::Offline) {
    HostRow r;
    r.key = std::move(key);
    r.name = std::move(name);
    r.detail = std::move(detail);
    r.tone = code(tone);
    return r;
}

inline HostRow header_row(int section, QString key) {
    HostRow r;
    r.section = section;
    r.key = std::move(key);
    return r;
}

inline ProblemRow problem_row(int kind, QString name, QString detail) {
    ProblemRow r;
    r.kind = kind;
    r.name = std::move(name);
    r.detail = std::move(detail);
    return r;
}

inline TabData tab(QString title, int status = 0, Tone tone = Tone::Connecting) {
    TabData t;
    t.title = std::move(title);
    t.status = status;
    t.tone = code(tone);
    return t;
}

// A tab with a live session whose toolbar offers everything a Mac host
// offers: quality, the curtain and the controls.
inline TabData live_tab(QString title) {
    TabData t = tab(std::move(title));
    t.live = true;
    t.quality_offered = true;
    t.curtain_offered = true;
    t.is_mac = true;
    t.controls_enabled = true;
    return t;
}

}  // namespace vellicast_ui::testing
