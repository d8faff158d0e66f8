/*
 * Builds the row that the window shows for one tab, and works out where the remote picture lies in
 * the session area. tab_row copies the status fields first, fits the picture if the view has no
 * status to show and something has been drawn, then fills in the card on show and the toolbar's
 * fields. The fit it returns is in physical pixels, while the picture fields of the row are
 * divided by the window scale and so are logical ones. Neither the tab nor the view is changed;
 * the result is handed back for the caller to apply.
 */
#include "app/tab_row.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include "failure/failure.hpp"

namespace vellicast::app {

namespace {

using vellicast_ui::codes::PromptCode;
using vellicast_ui::codes::StatusCode;
namespace prompt = vellicast::session::prompt;

// Compares in 64 bits before the cast, so a value too large for an int stops at 2147483647 instead
// of turning negative.
int clamp_int(std::uint64_t n) {
    return static_cast<int>(std::min<std::uint64_t>(n, 2147483647u));
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// `scale` must be greater than zero, because the fitted rectangle is divided by it again further
// down.
TabRow tab_row(const Tab& tab, const session::TabView& view, const input::Rect& area,
               double scale) {
    const double area_w = area.width * scale;
    const double area_h = area.height * scale;
    TabRow out;
    vellicast_ui::TabData& row = out.data;
    std::optional<viewer_core::viewport::Viewport>& fit = out.fit;
    row.title = q(tab.title);
    row.status_host = q(view.host);
    row.status = static_cast<int>(view.status);
    row.tone = static_cast<int>(view.tone);
    row.id = clamp_int(tab.id);
    row.retry_seconds = clamp_int(view.retry_seconds);
    row.attempt = clamp_int(view.attempt);
    row.attempts = clamp_int(view.attempts);
    row.reason_code = static_cast<quint8>(view.reason_code);
    row.reason_argument = q(view.reason_argument);
    row.reason_detail = q(view.reason_detail);

    // The picture's place: fitted into the area, scaled down but never up
    // (enlarged, a remote desktop is only blurred), on whole pixels when one
    // to one.
    if (view.status == StatusCode::None && tab.picture.shown) {
        // Rounds to whole pixels and turns a negative, infinite or NaN size into 0, so that the
        // arithmetic below only meets finite numbers: 801 logical pixels at scale 1.25 are 1001.25
        // and become 1001.
        auto whole = [](double v) {
            const double r = std::round(v);
            return std::isfinite(r) && r > 0 ? std::min(r, 1'000'000.0) : 0.0;
        };
        const double a = whole(area_w);
        const double b = whole(area_h);
        const std::uint32_t w = tab.picture.width;
        const std::uint32_t h = tab.picture.height;
        if (tab.picture.media) {
            fit = viewer_core::viewport::Viewport::aspect_fit_within(a, b, w, h);
        } else {
            // Sizes of 0 and 1 both count as 1, which keeps the divisions below away from zero.
            const double fw = w < 2 ? 1.0 : w;
            const double fh = h < 2 ? 1.0 : h;
            const double fa = a < 2 ? 1.0 : a;
            const double fb = b < 2 ? 1.0 : b;
            // The tighter side decides and 1.0 is the ceiling. A 1920x1200 picture in a 1200x800
            // area gives 0.625 and 0.667, so it is drawn 1200x750 at x 0, y 25.
            const double s = std::min({fa / fw, fb / fh, 1.0});
            viewer_core::viewport::Viewport v;
            v.x = (fa - s * fw) / 2;
            v.y = (fb - s * fh) / 2;
            // The exact comparison holds because the ceiling above is the literal 1.0. A 1024x768
            // picture in a 1281x800 area would start at x 128.5; rounding down to 128 keeps its
            // pixels on the screen's own.
            if (s == 1.0) {
                v.x = std::floor(v.x);
                v.y = std::floor(v.y);
            }
            v.width = s * fw;
            v.height = s * fh;
            // The same lower limit of 1 as in the fit, so both describe the same remote size.
            v.remote_width = std::max<std::uint32_t>(w, 1);
            v.remote_height = std::max<std::uint32_t>(h, 1);
            fit = v;
        }
        row.picture_x = static_cast<float>(fit->x / scale);
        row.picture_y = static_cast<float>(fit->y / scale);
        row.picture_width = static_cast<float>(fit->width / scale);
        row.picture_height = static_cast<float>(fit->height / scale);
        row.live = true;
    }

    std::visit(
        [&](const auto& card) {
            using C = std::decay_t<decltype(card)>;
            if constexpr (std::is_same_v<C, prompt::SignIn>) {
                row.prompt = static_cast<int>(PromptCode::SignIn);
                row.prompt_host = q(card.title);
                row.sign_in_detail = q(card.text);
                row.account = q(card.account);
                row.sign_in_error = q(card.detail);
                row.sign_in_method = static_cast<int>(card.method);
                row.offers_account = card.offers_account;
                row.offers_password = card.offers_password;
                row.offers_ask = card.offers_ask;
                row.offers_none = card.offers_none;
                row.sign_in_fields = card.can_save;
            } else if constexpr (std::is_same_v<C, prompt::JoinChoice>) {
                row.prompt = static_cast<int>(PromptCode::JoinChoice);
                row.choice_host = q(card.title);
                row.console_user = q(card.console_user);
                row.offers_share_asking = card.share_asking;
                row.offers_share_taking = card.share_taking;
                row.offers_virtual_display = card.virtual_display;
                row.console_occupied = card.console_occupied;
                row.choice_declined = card.declined;
            } else if constexpr (std::is_same_v<C, prompt::Certificate>) {
                row.prompt = static_cast<int>(PromptCode::Certificate);
                row.certificate_host = q(card.title);
                row.known_fingerprint = q(card.known);
                row.new_fingerprint = q(card.presented);
                row.unprotected_connection = card.unprotected;
            } else if constexpr (std::is_same_v<C, prompt::Failure>) {
                row.prompt = static_cast<int>(PromptCode::Failure);
                const auto failure = failure::Failure::of(card.error, card.was_connected);
                row.failure_kind = static_cast<quint8>(failure.kind);
                row.failure_code = static_cast<quint8>(failure.code);
                row.failure_argument = q(failure.argument);
                row.failure_detail = q(failure.detail);
            } else if (tab.save_prompt) {
                // Reached only when the view holds none of the four cards tested above, so a
                // sign-in, choice, certificate or failure card hides a waiting save prompt.
                row.prompt = static_cast<int>(PromptCode::SaveFiles);
                const auto save = tab.save_prompt->view();
                row.drag_item_name = q(save.name);
                row.drag_item_count = clamp_int(save.count);
                row.save_folder = q(save.folder_label);
                row.save_error = static_cast<int>(save.error);
            }
        },
        view.prompt);
    row.failure_final = tab.reconnect_requested;
    row.is_mac = tab.session.is_vnc();
    row.keyboard_offered = !tab.session.is_vnc();
    row.keyboard_index = tab.keyboard;
    row.controls_enabled = view.controls_enabled;
    row.quality_offered = view.quality_offered;
    row.quality_index = static_cast<int>(view.quality);
    row.security = static_cast<int>(view.security);
    row.view_only = view.view_only;
    row.ctrl_alt_del_offered = view.ctrl_alt_del_offered;
    row.display_offered = !view.displays.empty();
    if (view.display_mode == 0) {
        row.display_index = 0;
    } else {
        // Entry 0 stands for display mode 0, so the displays count from 1: with ids 5 and 9
        // listed, display 9 gives index 2. An id that is not listed leaves -1.
        row.display_index = -1;
        for (std::size_t i = 0; i < view.displays.size(); ++i) {
            if (view.displays[i].id == view.display_id) {
                row.display_index = static_cast<int>(i + 1);
                break;
            }
        }
    }
    row.curtain_offered = view.curtain != session::Curtain::NotOffered;
    row.curtain_on = view.curtain == session::Curtain::On;

    return out;
}

}  // namespace vellicast::app
