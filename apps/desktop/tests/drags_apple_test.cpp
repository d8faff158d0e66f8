// File drags against the engines' scripted Apple host: files dropped on the
// picture are uploaded when the host asks for them, and items the host
// drags out are saved through the save card into a temporary folder, where
// no hostile name writes outside it and no existing file is replaced.

#include "logging/log.hpp"

#include <QQuickWindow>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "rfb_protocol/filecopy.hpp"
#include "rfb_protocol/scrap.hpp"
#include "support/app_fixture.hpp"
#include "vnc_engine_testing/apple_host.hpp"
#include "vnc_engine_testing/script_server.hpp"

namespace vellicast::app {
namespace {

namespace fs = std::filesystem;
namespace fc = rfb_protocol::filecopy;
namespace scrap = rfb_protocol::scrap;
using session_core::session::SessionState;
using vnc_test::Bytes;
using vnc_test::apple::AppleHost;
using vnc_test::apple::HostOptions;
using vnc_test::apple::HostReport;
using Kind = input::ExternalDrag;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// Everything under a folder, as paths relative to it.
std::set<std::string> tree(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        out.insert(fs::relative(e.path(), folder).string());
    }
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The host's side of one download: the totals, then each item.
Bytes download(std::uint32_t id, const std::vector<std::pair<std::string, std::string>>& files) {
    fc::SessionTotals totals;
    for (const auto& [name, content] : files) {
        totals.total_bytes += content.size();
        ++totals.file_count;
    }
    Bytes out = fc::encode_apple_file_copy_session_info(id, totals);
    for (const auto& [name, content] : files) {
        fc::FileCopyItem item;
        item.kind = fc::ItemKind::File;
        item.name = name;
        item.size = content.size();
        item.permissions = 0644;
        auto frame = fc::encode_apple_file_copy_new_item(id, item);
        EXPECT_TRUE(frame);
        if (frame) out = join({out, *frame});
        auto data = fc::encode_apple_file_copy_file_data(
            id, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
        EXPECT_TRUE(data);
        if (data) out = join({out, *data});
    }
    return join({out, fc::encode_apple_file_copy_session_end(id)});
}

class AppleDrags : public vellicast::testing::AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        vellicast::testing::ensure_application();
        window_ = std::make_unique<QQuickWindow>();
        window_->resize(800, 600);
    }
    // Signs in to a host that offers drags and file copy, with its
    // picture placed in the window.
    void connect(HostOptions o) {
        o.security = 33;
        o.offered = {33};
        o.capabilities = {};
        o.capabilities[1] = 0x02 | 0x10;
        o.capabilities[4] = 0x80 | 0x20;
        o.encrypt = false;
        o.updates = {vnc_test::apple::framebuffer_update(
            {vnc_test::apple::raw_rect(0, 0, 4, 2, std::vector<std::uint32_t>(8, 0x00336699))})};
        host_ = std::make_unique<AppleHost>(std::move(o));
        server_ = std::make_unique<vnc_test::ScriptServer>(
            std::vector<vnc_test::ScriptServer::Script>{host_->script()});
        AppParts parts;
        parts.window = window_.get();
        make_app(false, std::move(parts));
        app_->sessions().connect_ad_hoc(server_->address(), std::nullopt,
                                        connection_store::Protocol::Vnc);
        ASSERT_TRUE(until([&] { return row(0).prompt == 1; }, std::chrono::seconds(30)));
        app_->tabs().submit_sign_in(0, 0, host_->options().srp.account,
                                    runtime::SecretBuffer::from_text(host_->options().srp.password),
                                    false);
        ASSERT_TRUE(until(
            [&] {
                const Tab* tab = app_->tabs().tab_at(0);
                const auto* vnc = tab && tab->snapshot ? tab->snapshot->vnc() : nullptr;
                return vnc && vnc->state == SessionState::Connected &&
                       vnc->details.drag_available && vnc->details.file_transfer_available;
            },
            std::chrono::seconds(30)));
        // The picture item draws nothing here: place the 16 x 8 screen by
        // hand (one to one, centred in the session area).
        PictureState picture = app_->tabs().tab_at(0)->picture;
        picture.shown = true;
        picture.width = 16;
        picture.height = 8;
        app_->tabs().set_picture_state(0, picture);
        ASSERT_TRUE(app_->router().geometry);
    }
    // Where remote pixel (x, y) begins in the window.
    std::optional<std::pair<double, double>> at_remote(double x, double y) const {
        const auto& g = *app_->router().geometry;
        return std::pair{g.x + g.viewport.x + x * g.viewport.width / g.viewport.remote_width,
                         g.y + g.viewport.y + y * g.viewport.height / g.viewport.remote_height};
    }
    void TearDown() override {
        if (app_) {
            for (std::size_t i = app_->tabs().tab_count(); i > 0; --i)
                app_->tabs().close_tab(i - 1);
            (void)until([&] { return app_->tabs().tab_count() == 0; });
        }
        AppFixture::TearDown();
        server_.reset();
        if (host_) {
            EXPECT_TRUE(host_->report().signed_in);
        }
    }

    std::unique_ptr<QQuickWindow> window_;
    std::unique_ptr<AppleHost> host_;
    std::unique_ptr<vnc_test::ScriptServer> server_;
};

TEST_F(AppleDrags, TwoFilesAndAFolderDroppedOnThePictureAreUploaded) {
    vellicast::testing::TempFolder local;
    write_file(local.path() / "a.txt", "first file");
    write_file(local.path() / "b.txt", "second file");
    fs::create_directories(local.path() / "folder");
    write_file(local.path() / "folder" / "inner.txt", "inside the folder");
    const std::vector<std::string> paths = {(local.path() / "a.txt").string(),
                                            (local.path() / "b.txt").string(),
                                            (local.path() / "folder").string()};
    // The host asks for the files once the drop is finished: after the
    // pointer's release that ends it (its second pointer message).
    const std::string folder = "/Users/ann/Desktop";
    const Bytes request = join({{30, 0, 0, 0},
                                vnc_test::u32(1),
                                vnc_test::u32(static_cast<std::uint32_t>(folder.size())),
                                Bytes(folder.begin(), folder.end())});
    // Each upload waits for the host's end status after its last message:
    // a file takes five messages (start, totals, item, data, end), the
    // folder with its file six.
    auto done = [](std::uint32_t id) {
        const Bytes ok = {0, 0, 0, 0};
        return fc::message(fc::kEndStatus, id, ok);
    };
    HostOptions o;
    o.replies = {{5, 2, request}, {34, 5, done(0)}, {34, 10, done(1)}, {34, 16, done(2)}};
    connect(std::move(o));

    app_->drags().external_drag(Kind::Enter, std::pair{400.0, 20.0}, paths);
    app_->drags().external_drag(Kind::Move, at_remote(4, 2), {});
    app_->drags().external_drag(Kind::Drop, at_remote(4, 2), paths);
    auto uploaded = [](const HostReport& r, const std::string& needle) {
        for (const auto& m : r.of_type(34)) {
            if (std::string(m.bytes.begin(), m.bytes.end()).find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    for (const char* needle : {"a.txt", "first file", "b.txt", "second file", "folder", "inner.txt",
                               "inside the folder"}) {
        EXPECT_TRUE(host_->wait_for([&](const HostReport& r) { return uploaded(r, needle); }))
            << needle;
    }
    const HostReport r = host_->report();
    ASSERT_EQ(r.of_type(32).size(), 1u) << "one drop";
    const auto pointers = r.of_type(5);
    ASSERT_GE(pointers.size(), 2u);
    EXPECT_EQ(pointers[0].bytes, (Bytes{5, 1, 0, 4, 0, 2})) << "pressed where the drop entered";
    EXPECT_EQ(pointers[1].bytes, (Bytes{5, 0, 0, 4, 0, 2})) << "released where it was dropped";
}

TEST_F(AppleDrags, ItemsDraggedOutAreSavedIntoTheFolderPickedAndNowhereElse) {
    vellicast::testing::TempFolder outer;
    const fs::path target = outer.path() / "target";
    fs::create_directories(target);
    write_file(target / "report.txt", "kept as it was");

    // The host's drag: file URLs of two usable items and of hostile ones.
    std::vector<std::string> urls = {
        "file:///Users/ann/report.txt",     "file:///Users/ann/..",
        "file:///Users/ann/a%0Ab",          "file:///Users/ann/back%5Cslash",
        "file:///Users/ann/nul%00x",        "file:///Users/ann/" + std::string(300, 'x'),
        "file:///Users/ann/a/../../escape",
    };
    std::vector<scrap::ScrapBuildFlavor> flavors;
    for (const auto& u : urls) {
        // The writer borrows the bytes: they stay in `urls`.
        flavors.push_back(
            {scrap::kFileUrl, {reinterpret_cast<const std::uint8_t*>(u.data()), u.size()}});
    }
    const Bytes scrap_bytes = scrap::apple_scrap(flavors);

    auto drag = scrap::encode_apple_drop_event(7, scrap_bytes);
    ASSERT_TRUE(drag);
    HostOptions o;
    // The drag answers the client's request (message 14); each download
    // request (message 34) gets its items: the first a plain file, the
    // second one whose item names its way out of the folder.
    o.replies = {{14, 1, *drag},
                 {34, 1, download(0, {{"report.txt", "new report"}})},
                 {34, 2, download(1, {{"../../escape", "outside"}})}};
    connect(std::move(o));

    // A left press on the picture dragged out over the title bar.
    auto& router = app_->router();
    (void)router.window_event(input::FocusChanged{true});
    const auto [press_x, press_y] = *at_remote(8.5, 4.5);
    (void)router.window_event(input::PointerMoved{press_x, press_y});
    (void)router.window_event(input::MouseInput{input::ButtonKind::Left, 0, true});
    (void)router.window_event(input::PointerMoved{400, 10});
    app_->drags().take_drag_flags();
    ASSERT_TRUE(
        until([&] { return app_->drags().pending_drag().has_value(); }, std::chrono::seconds(20)))
        << [&] {
               const Tab* tab = app_->tabs().tab_at(0);
               const auto* vnc = tab && tab->snapshot ? tab->snapshot->vnc() : nullptr;
               if (!vnc) return std::string("no snapshot");
               if (!vnc->details.remote_drag) return std::string("no drag");
               return "drag " + std::to_string(vnc->details.remote_drag->items.size()) + " seen " +
                      std::to_string(tab->drag_seen.value_or(0));
           }();
    app_->drags().start_pending_local_drag(400, 12);
    ASSERT_TRUE(until([&] { return row(0).prompt == 5; }));
    EXPECT_EQ(row(0).drag_item_count, 2);

    app_->drags().save_files(0, true);
    app_->drags().folder_chosen(target);
    EXPECT_EQ(row(0).prompt, 0);
    ASSERT_TRUE(until(
        [&] {
            const auto& rows = app_->tabs().transfer_rows().rows();
            return rows.size() == 2 && !rows[0].active && !rows[1].active;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(read_file(target / "report.txt"), "kept as it was");
    EXPECT_EQ(read_file(target / "report 1.txt"), "new report");
    EXPECT_EQ(tree(outer.path()),
              (std::set<std::string>{"target", "target/report.txt", "target/report 1.txt"}));
    // Two download requests: hostile names are never asked for.
    std::vector<std::string> asked;
    for (const auto& m : host_->report().of_type(34)) {
        ASSERT_GE(m.bytes.size(), 14u);
        if ((m.bytes[8] << 8 | m.bytes[9]) != fc::kStartFileSend) continue;
        asked.emplace_back(m.bytes.begin() + 14, m.bytes.end());
    }
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[0].find("/Users/ann/report.txt"), std::string::npos);
    EXPECT_NE(asked[1].find("/Users/ann/a/../../escape"), std::string::npos);
}

}  // namespace
}  // namespace vellicast::app
