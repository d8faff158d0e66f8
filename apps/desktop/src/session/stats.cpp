/*
 * Turns session snapshots and transfer statuses into the flat records the UI shows. Every number
 * that goes into an int field first passes through clamped, and byte rates go through kbps on the
 * way. Codec and encoding tallies become name and count pairs that shares sorts and words as
 * percentages. The mode field says which group of figures was filled: 1 for VNC with media stats,
 * 2 for other VNC, 3 for RDP. The functions keep no state, so they can be called in any order.
 */
#include "session/stats.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace vellicast::session {

namespace {

using session_core::session::is_connected;
using vnc_engine::transfer::TransferDirection;
using vnc_engine::transfer::TransferState;

__extension__ using u128 = unsigned __int128;

// The std::min comes before the cast: a value above the int64 range would otherwise turn negative
// before clamp_count sees it.
int clamped(std::uint64_t value) {
    return vellicast_ui::clamp_count(
        static_cast<std::int64_t>(std::min<std::uint64_t>(value, 2147483647u)));
}

// Bytes to kilobits: times 8 and divided by 1000 is a division by 125, which cannot overflow. The
// fraction is dropped, so 1,000,000 bytes give 8000 and 124 bytes give 0.
int kbps(std::uint64_t bytes_per_second) {
    return clamped(bytes_per_second / 125);
}

}  // namespace

// Takes the list by value because it sorts its own copy. Items with a count of zero stay in the
// text as 0% as long as another item has a count.
std::string shares(std::vector<std::pair<std::string, std::uint64_t>> items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    // The sum and the product with 100 can both exceed 64 bits, hence the 128-bit type.
    u128 sum = 0;
    for (const auto& item : items) sum += item.second;
    // An empty list and a list of zero counts both end here, before the division by the sum.
    if (sum == 0) return {};
    std::string text;
    for (const auto& [name, count] : items) {
        if (!text.empty()) text += ", ";
        // Adding half the sum rounds to the nearest percent. Counts 2 and 1 give (200 + 1) / 3 =
        // 67 and (100 + 1) / 3 = 33. Each share is rounded alone, so three equal counts read 33%
        // each and add up to 99.
        const u128 percent = (static_cast<u128>(count) * 100 + sum / 2) / sum;
        text += fmt::format("{} {}%", name, static_cast<std::uint64_t>(percent));
    }
    return text;
}

std::string encoding_name(std::int32_t encoding) {
    switch (encoding) {
        case 0:
            return "Raw";
        case 1:
            return "CopyRect";
        case 5:
            return "Hextile";
        case 6:
            return "Zlib";
        case 7:
            return "Tight";
        case 16:
            return "ZRLE";
        case 1000:
            return "ZlibMono";
        case 1001:
            return "ZlibGray";
        case 1002:
            return "ZlibRgb555";
        case 1011:
            return "MultiVariant";
        default:
            return fmt::format("{}", encoding);
    }
}

std::string encoding_shares(const std::vector<vnc_engine::session::EncodingTally>& tallies) {
    std::vector<std::pair<std::string, std::uint64_t>> items;
    items.reserve(tallies.size());
    for (const auto& t : tallies) items.emplace_back(encoding_name(t.encoding), t.count);
    return shares(std::move(items));
}

vellicast_ui::StatsData vnc_stats(const vnc_engine::session::VncSnapshot& snapshot) {
    vellicast_ui::StatsData s;
    if (!is_connected(snapshot.state)) return s;
    const auto& details = snapshot.details;
    // Media stats take precedence: this branch returns early, so the encodings text and the
    // receive, send and decode figures keep their defaults.
    if (details.media_stats) {
        // High Performance: the media's own figures.
        s.mode = 1;
        const auto& media = *details.media_stats;
        // The media canvas and its tiles, not the framebuffer the session
        // had before the stream took over.
        s.width = clamped(media.backing_width);
        s.height = clamped(media.backing_height);
        s.tiles = clamped(media.tile_count);
        s.incomplete_units = clamped(media.incomplete_access_units);
        s.keyframe_requests = clamped(media.keyframe_requests);
        s.h264 = media.codec == apple_media::stats::PayloadCodec::H264;
        if (details.media_rates) {
            const auto& rates = *details.media_rates;
            // At least 1, since the frame rate below divides by it and the tile count can be zero.
            const std::uint64_t tiles =
                std::max<std::uint64_t>(static_cast<std::uint64_t>(s.tiles), 1);
            // The frame figure is divided by the number of tiles, rounded to nearest: 238 frames
            // over 4 tiles give (238 + 2) / 4 = 60.
            s.fps = clamped((rates.frames + tiles / 2) / tiles);
            s.video_kbps = kbps(rates.video_bytes);
            s.audio_kbps = kbps(rates.audio_bytes);
            s.audio = rates.audio_bytes > 0;
        }
        return s;
    }
    s.mode = 2;
    s.width = clamped(snapshot.width);
    s.height = clamped(snapshot.height);
    s.encodings = QString::fromStdString(encoding_shares(details.encodings));
    s.received_kbps = kbps(snapshot.receive_rate);
    s.sent_kbps = kbps(snapshot.send_rate);
    s.decode_ms = clamped(snapshot.decode_rate / 1000);
    return s;
}

vellicast_ui::StatsData rdp_stats(const rdp_engine::session::RdpSnapshot& snapshot) {
    vellicast_ui::StatsData s;
    if (!is_connected(snapshot.state)) return s;
    const auto& details = snapshot.details;
    s.mode = 3;
    // The graphics output's size wins over the snapshot's when there is one; width and height must
    // follow the same choice.
    s.width = clamped(details.gfx_output ? details.gfx_output->width : snapshot.width);
    s.height = clamped(details.gfx_output ? details.gfx_output->height : snapshot.height);
    // Indexed by the codec's numeric value, so the order here has to match the enum's.
    static constexpr const char* kCodecs[] = {"Bitmap",   "Uncompressed", "ClearCodec", "Planar",
                                              "RemoteFX", "Progressive",  "AVC420",     "AVC444"};
    std::vector<std::pair<std::string, std::uint64_t>> items;
    for (const auto& t : details.codec_tallies) {
        const auto index = static_cast<std::size_t>(t.codec);
        // An index past the table gives "?" instead of reading beyond it. Shares are weighted by
        // pixels here, not by the number of updates.
        items.emplace_back(index < std::size(kCodecs) ? kCodecs[index] : "?", t.pixels);
    }
    s.encodings = QString::fromStdString(shares(std::move(items)));
    if (details.audio_format) {
        s.audio = true;
        s.audio_hz = clamped(details.audio_format->sample_rate);
        s.audio_channels = clamped(details.audio_format->channels);
    }
    s.received_kbps = kbps(snapshot.receive_rate);
    s.sent_kbps = kbps(snapshot.send_rate);
    return s;
}

std::string byte_text(std::uint64_t bytes) {
    if (bytes < 1000) return fmt::format("{} B", bytes);
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int divisions = 0;
    // At least one division happens, as bytes is 1000 or more, and at most four, so the index
    // divisions - 1 stays within 0 to 3. 2,500,000 is divided twice and reads "2.5 MB"; larger
    // values stay in TB.
    while (value >= 1000 && divisions < 4) {
        value /= 1000;
        ++divisions;
    }
    return fmt::format("{:.1f} {}", value, kUnits[divisions - 1]);
}

vellicast_ui::TransferRow transfer_row(const vnc_engine::transfer::TransferStatus& status) {
    vellicast_ui::TransferRow row;
    const char* direction =
        status.direction == TransferDirection::ToServer ? "Sending" : "Receiving";
    std::string text;
    // Only Starting and InProgress mark the row active; the three end states leave the flag at its
    // default.
    switch (status.state.kind) {
        case TransferState::Kind::Starting:
            text = fmt::format("{}\u2026", direction);
            row.active = true;
            break;
        case TransferState::Kind::InProgress:
            text = fmt::format("{} {} of {}", direction, byte_text(status.bytes_done),
                               byte_text(status.total_bytes));
            row.active = true;
            break;
        case TransferState::Kind::Done:
            text = status.state.final_name ? fmt::format("Done, as {}", *status.state.final_name)
                                           : std::string("Done");
            break;
        case TransferState::Kind::Cancelled:
            text = "Cancelled";
            break;
        case TransferState::Kind::Failed:
            text = fmt::format("Failed ({})", status.state.code);
            break;
    }
    row.status = QString::fromStdString(text);
    row.name = QString::fromStdString(status.name);
    row.id = clamped(status.transfer_id);
    // A total of zero would divide by zero, so it counts as no progress, even for a finished
    // transfer. Otherwise 512 of 2048 bytes give 0.25, whatever the state.
    row.progress = status.total_bytes == 0
                       ? 0.0f
                       : static_cast<float>(static_cast<double>(status.bytes_done) /
                                            static_cast<double>(status.total_bytes));
    return row;
}

}  // namespace vellicast::session
