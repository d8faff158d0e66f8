#include "app/sidebar.hpp"

namespace vellicast::app::sidebar {

namespace {

QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

vellicast_ui::Ago ago_of(const hosts::RelativeTime& time) {
    return vellicast_ui::Ago{q(time.text), vellicast_ui::clamp_count(time.count), time.kind};
}

vellicast_ui::HostRow host_row(const hosts::RowView& row) {
    vellicast_ui::HostRow out;
    out.ago = ago_of(row.ago);
    out.detail = q(row.detail);
    out.endpoint = q(row.endpoint);
    out.key = q(row.key);
    out.name = q(row.name);
    out.mode = vellicast_ui::clamp_count(row.mode);
    out.section = row.section;
    out.tone = row.tone;
    out.accent = row.accent;
    out.exclusive = row.exclusive;
    out.view_only = row.view_only;
    return out;
}

vellicast_ui::ProblemRow problem_row(const connection_store::BookmarkProblem& problem) {
    return vellicast_ui::ProblemRow{q(problem.message), q(problem.file_name),
                                    static_cast<int>(problem.kind) + 1};
}

vellicast_ui::ProblemRow problem_row(std::string_view warning) {
    return vellicast_ui::ProblemRow{q(warning), QString(), 0};
}

}  // namespace vellicast::app::sidebar
