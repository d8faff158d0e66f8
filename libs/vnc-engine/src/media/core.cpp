// The media task's work on datagrams and ticks: receive path, tile
// adoption and keyframe recovery, decoder hand-off, reports and
// statistics.

#include "media/core.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "apple_media/rtcp.hpp"
#include "apple_media/rtp.hpp"
#include "logging/log.hpp"

namespace vnc_engine::media {

namespace am = apple_media;
namespace dec = apple_media::decoder;
using am::stats::MediaStall;
using am::stats::PayloadCodec;
using am::stats::saturating_add;

namespace {

// These four caps bound tables whose entries are keyed by SSRC, so that a stream with many SSRCs
// cannot make them grow without end.
constexpr std::size_t kMaxCounted = 64;
constexpr std::size_t kMaxTimestamps = 16;
constexpr std::size_t kMaxH264Cache = 64;
constexpr std::size_t kMaxSenderReports = 64;
constexpr std::uint64_t kRunGapMs = 1000;
// An adopted group must be without progress for this long before another one may replace it.
constexpr std::uint64_t kReadoptAfterMs = 2000;
constexpr std::uint64_t kMinAdoptionPackets = 5;
constexpr std::uint64_t kRctlSpacingMs = 50;
// Requests for a tile start 150 ms apart; after 20 that were sent, about three seconds, the pace
// drops to one per second.
constexpr std::uint64_t kFirstRequestsMs = 150;
constexpr std::uint64_t kLaterRequestsMs = 1000;
constexpr std::uint32_t kFastRequests = 20;
// Packets without a presented frame for 5 s count as a decode stall; 10 s without packets and host
// reports count as a dead stream.
constexpr std::uint64_t kStallWindowMs = 5000;
constexpr std::uint64_t kDeadAfterMs = 10000;
constexpr std::uint64_t kStallReportMs = 5000;

// Gives 0 instead of a huge unsigned number when the stored time is later than now.
std::uint64_t since(std::uint64_t now, std::uint64_t then) {
    return now > then ? now - then : 0;
}

std::string hex32(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// Groups traced so far by the whole process: the trace switch counts them
// across sessions.
std::atomic<std::uint64_t>& au_traced() {
    static std::atomic<std::uint64_t> traced{0};
    return traced;
}

}  // namespace

// ---------------------------------------------------------------- legs

runtime::Result<MediaLeg, am::MediaError> MediaLeg::create(
    Leg leg, std::uint32_t client_ssrc, std::span<const std::uint8_t> sender_blob,
    std::span<const std::uint8_t> receiver_blob) {
    // The leg is returned only if both key blobs are accepted; the macros hand the first failure
    // back to the caller.
    MediaLeg out;
    out.leg = leg;
    out.client_ssrc = client_ssrc;
    VC_TRY_ASSIGN(auto sender, am::srtp::SrtcpSender::from_key_blob(sender_blob, true));
    VC_TRY_ASSIGN(auto receiver, am::srtp::SrtcpReceiver::from_key_blob(receiver_blob));
    out.sender.emplace(std::move(sender));
    out.receiver.emplace(std::move(receiver));
    return out;
}

// Decrypts the datagram in place and returns how many sender reports it held. A datagram that
// fails unprotect counts as 0 and changes nothing in the table.
std::size_t MediaLeg::receive_rtcp(std::span<std::uint8_t> datagram, std::uint64_t arrival) {
    auto plain = receiver->unprotect(datagram);
    if (!plain) return 0;
    const auto srs = am::rtcp::parse_sender_reports(datagram.first(*plain));
    for (const auto& sr : srs) {
        // The middle 32 bits of the 64-bit NTP time, as receiver reports echo them: 0x11223344 and
        // 0x55667788 give 0x33445566.
        const std::uint32_t lsr = (sr.ntp_msw << 16) | (sr.ntp_lsw >> 16);
        auto it = std::find_if(reports.begin(), reports.end(),
                               [&](const SenderEntry& e) { return e.ssrc == sr.ssrc; });
        if (it != reports.end()) {
            it->lsr = lsr;
            it->arrival = arrival;
        } else if (reports.size() < kMaxSenderReports) {
            reports.push_back({sr.ssrc, lsr, arrival});
        } else {
            // With the table full, the sender heard from longest ago gives up its place.
            auto oldest = std::min_element(
                reports.begin(), reports.end(),
                [](const SenderEntry& a, const SenderEntry& b) { return a.arrival < b.arrival; });
            *oldest = {sr.ssrc, lsr, arrival};
        }
    }
    return srs.size();
}

// Protects and sends one compound packet. The failing flag makes a lasting outage log one warning
// at its start and one line at its end; a failure in protect leaves the flag alone.
bool MediaLeg::send_rtcp(Output& out, std::span<const std::uint8_t> compound) {
    std::vector<std::uint8_t> packet;
    if (!sender->protect(compound, packet)) return false;
    std::string error;
    if (!out.send(leg, packet, error)) {
        if (!failing)
            logging::warn(kMediaTarget, "media reports cannot be sent to the host",
                          logging::field("server", out.server(leg)),
                          logging::field("error", error));
        failing = true;
        return false;
    }
    if (failing)
        logging::debug(kMediaTarget, "media reports reach the host again",
                       logging::field("server", out.server(leg)));
    failing = false;
    return true;
}

// Returns what a report block says about the last sender report: its time stamp and the delay
// since it came, in units of 1/65536 s, so 500 ms become 32768. An SSRC without a sender report
// gets zeros.
std::pair<std::uint32_t, std::uint32_t> MediaLeg::lsr_dlsr(std::uint32_t ssrc,
                                                           std::uint64_t now) const {
    for (const auto& e : reports) {
        if (e.ssrc != ssrc) continue;
        const double units = static_cast<double>(since(now, e.arrival)) / 1000.0 * 65536.0;
        // Capped because converting a double beyond the 32-bit range is undefined.
        const double capped = std::min(units, 4294967295.0);
        return {e.lsr, static_cast<std::uint32_t>(capped)};
    }
    return {0, 0};
}

// ---------------------------------------------------------------- state

struct MediaCore::State {
    // Held by reference, so the output must outlive the core.
    Output& out;
    WallClock wall;
    MediaLeg audio_leg, video_leg;
    am::reorder::ReorderBuffer reorder;
    std::unique_ptr<dec::HevcTileDecoder> decoder;
    // Optional only because State is built first; create fills it before the core is handed out.
    std::optional<am::srtp::SrtpReceiver> video_rx;
    struct AudioState {
        am::srtp::SrtpReceiver rx;
        std::unique_ptr<dec::AudioDecoder> decoder;
        // SSRC and sequence number of the last audio packet accepted, used to drop late and
        // repeated ones.
        std::optional<std::pair<std::uint32_t, std::uint16_t>> last;
    };
    std::optional<AudioState> audio;
    bool h264 = false;
    MediaSwitches switches;
    Shared shared;
    std::optional<runtime::WatchSender<MediaStats>> stats_tx;
    MediaStats stats;

    // Adoption and recovery.
    std::vector<std::uint32_t> adopted, retired;
    bool is_adopted = false;
    // Authenticated packets per SSRC. Adoption is decided from these counts, and before it they
    // also give the provisional tile order.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> counts;
    // Per tile, the SSRC whose access units its decoder took last.
    std::vector<std::optional<std::uint32_t>> fed;
    struct TileRecovery {
        // Empty until a request was attempted. An empty value makes the entry due at once and also
        // keeps a presented frame from removing it.
        std::optional<std::uint64_t> last_request;
        std::uint64_t armed = 0;
        std::uint32_t requests = 0;
        std::uint8_t tile = 0;
    };
    std::vector<TileRecovery> recovery;
    dec::HevcParameterSets sets;
    // Counts changes to the parameter sets. When it differs from configured, the decoder has yet
    // to accept the current sets.
    std::uint64_t generation = 0;
    std::optional<std::uint64_t> configured;
    // SPS and PPS units per SSRC, put in front of the access units handed to the decoder in H.264
    // mode.
    std::vector<std::pair<std::uint32_t, std::vector<am::reorder::Bytes>>> h264_cache;
    std::vector<dec::PresentedUnit> presented;
    std::vector<std::uint16_t> pending_ltr;
    CanvasGeometry geometry;
    bool first_frame = false;

    // Timing.
    std::optional<std::uint64_t> first_submit, last_video, run_start, last_video_sr,
        last_stall_report, last_rctl;
    std::uint64_t last_progress = 0;
    std::optional<std::uint64_t> last_presented;
    // Stands in for the last packet or report time while there is none; a restart sets it to the
    // current time.
    std::uint64_t reference = 0;
    std::optional<std::pair<std::uint32_t, std::uint64_t>> last_packet;  // RTP timestamp, arrival
    std::vector<std::pair<std::uint32_t, std::uint32_t>> timestamps;     // SSRC, RTP timestamp
    std::optional<std::pair<std::uint64_t, std::uint32_t>> delay_ref;    // arrival, RTP timestamp
    double fast = 0, slow = 0;
    std::uint32_t rctl_counter = 0;

    std::uint8_t fir_sequence = 0;
    bool quiet = false;
    std::array<std::uint64_t, 2> seen_types{};
    std::uint64_t slow_ticks = 0;

    State(Output& o, MediaLeg a, MediaLeg v, am::reorder::ReorderBuffer r)
        : out(o), audio_leg(std::move(a)), video_leg(std::move(v)), reorder(std::move(r)) {}

    // Counts as one tile when the geometry says zero, so tile lookups and recovery still have a
    // tile 0.
    std::uint32_t tiles() const { return std::max<std::uint32_t>(geometry.tiles, 1); }
    void publish() { stats_tx->send(stats); }
    // Drops the packet timing behind the rate reports and the delay estimate. service_rctl then
    // sends nothing until the next video packet.
    void forget_packets() {
        last_packet.reset();
        rctl_counter = 0;
        timestamps.clear();
        delay_ref.reset();
        fast = slow = 0;
    }

    std::optional<std::uint8_t> tile_for(std::uint32_t ssrc) const;
    void maybe_adopt(std::uint64_t now);
    void adopt(std::vector<std::uint32_t> run, std::uint64_t now);
    void service_restart(std::uint64_t now);
    void drain_ready(std::uint64_t now);
    void arm_recovery(std::optional<std::uint8_t> tile, std::uint64_t now);
    std::optional<std::uint16_t> h264_group_key(std::uint32_t ssrc, std::uint16_t seq,
                                                std::span<const std::uint8_t> payload);
    void service_keyframe(std::uint64_t now);
    void service_ltr();
    void service_rctl(std::uint64_t now);
    void update_progress_stats(std::uint64_t now);
    void send_receiver_feedback(std::uint64_t now, std::uint64_t counter);
    void estimate_delay(std::uint32_t ssrc, std::uint32_t timestamp, std::uint64_t now);
    void decoder_error(const am::MediaError& e) { stats.last_decoder_error = e.short_text(); }
};

// Maps an SSRC to its tile. After adoption that is its position in the adopted group; before, its
// rank among the SSRCs seen so far. With 0x30, 0x10 and 0x20 counted, 0x20 is tile 1.
std::optional<std::uint8_t> MediaCore::State::tile_for(std::uint32_t ssrc) const {
    std::optional<std::size_t> position;
    if (is_adopted) {
        auto it = std::find(adopted.begin(), adopted.end(), ssrc);
        if (it != adopted.end()) position = static_cast<std::size_t>(it - adopted.begin());
    } else {
        // A retired group's packets still in flight after a restart are not
        // a tile: counted among the new group they would shift its tiles and
        // feed one tile's decoder with another stream.
        auto is_retired = [&](std::uint32_t s) {
            return std::find(retired.begin(), retired.end(), s) != retired.end();
        };
        if (is_retired(ssrc)) return std::nullopt;
        std::vector<std::uint32_t> seen;
        for (const auto& [s, n] : counts)
            if (!is_retired(s)) seen.push_back(s);
        std::sort(seen.begin(), seen.end());
        auto it = std::find(seen.begin(), seen.end(), ssrc);
        if (it != seen.end()) position = static_cast<std::size_t>(it - seen.begin());
    }
    // A position beyond the tile count or the range of the 8-bit result means that the SSRC
    // belongs to no tile.
    if (!position || *position >= tiles() || *position >= 256) return std::nullopt;
    return static_cast<std::uint8_t>(*position);
}

// Without an adopted group this takes the first suitable run of SSRCs. With one, it looks for a
// replacement once the group has made no progress for two seconds.
void MediaCore::State::maybe_adopt(std::uint64_t now) {
    if (!is_adopted) {
        if (auto run =
                am::reorder::find_adoption_run(counts, tiles(), kMinAdoptionPackets, retired))
            adopt(std::move(*run), now);
        return;
    }
    if (since(now, last_progress) < kReadoptAfterMs) return;
    // The current group is excluded too; otherwise its own packet counts could get it adopted
    // again.
    std::vector<std::uint32_t> excluded = retired;
    excluded.insert(excluded.end(), adopted.begin(), adopted.end());
    auto run = am::reorder::find_adoption_run(counts, tiles(), kMinAdoptionPackets, excluded);
    if (!run) return;
    // Has to come before adopt, which overwrites the list of the group being given up.
    retired.insert(retired.end(), adopted.begin(), adopted.end());
    fed.clear();  // the restart below starts every tile afresh
    adopt(std::move(*run), now);
    if (auto r = decoder->restart(); !r) decoder_error(r.error());
}

void MediaCore::State::adopt(std::vector<std::uint32_t> run, std::uint64_t now) {
    adopted = std::move(run);
    is_adopted = true;
    // Before adoption tiles are only guessed from the SSRCs seen, and a
    // straggler of the group given up shifts the guess: a tile's decoder
    // that took another stream than its adopted one holds that stream's
    // reference pictures, which the new stream's keyframes do not replace.
    bool mixed = false;
    // For example, if tile 1 was last fed by one SSRC and the run puts another at position 1, the
    // decoder is restarted. Tiles not fed yet do not matter.
    for (std::size_t t = 0; t < fed.size(); ++t)
        mixed = mixed || (fed[t] && (t >= adopted.size() || adopted[t] != *fed[t]));
    fed.clear();
    if (mixed)
        if (auto r = decoder->restart(); !r) decoder_error(r.error());
    stats.adoptions = saturating_add(stats.adoptions, 1);
    forget_packets();
    // From here on the reorder buffer, the counts and the H.264 cache know the adopted SSRCs only.
    reorder.retain_ssrcs(adopted);
    auto in_run = [&](std::uint32_t s) {
        return std::find(adopted.begin(), adopted.end(), s) != adopted.end();
    };
    counts.erase(std::remove_if(counts.begin(), counts.end(),
                                [&](const auto& c) { return !in_run(c.first); }),
                 counts.end());
    h264_cache.erase(std::remove_if(h264_cache.begin(), h264_cache.end(),
                                    [&](const auto& c) { return !in_run(c.first); }),
                     h264_cache.end());
    // Gives the new group the full two seconds before maybe_adopt may look for another, and asks
    // for a keyframe on all its tiles.
    last_progress = now;
    arm_recovery(std::nullopt, now);
}

// Acts on a new geometry left by the host's restart, if there is one, and returns to the state
// before adoption. fed is not cleared, so adopt can still notice a tile last fed by the old group
// and restart the decoder.
void MediaCore::State::service_restart(std::uint64_t now) {
    auto next = shared.restart->take();
    if (!next) return;
    std::string given_up;
    for (auto s : adopted) given_up += (given_up.empty() ? "" : ",") + hex32(s);
    logging::info(kMediaTarget, "media stream restarted by the host; adopting the new group",
                  logging::field("backing_width", next->canvas_width),
                  logging::field("backing_height", next->canvas_height),
                  logging::field("tiles", next->tiles), logging::field("retired", given_up));
    // Late packets of the old group may still arrive; as retired SSRCs they are neither mapped to
    // a tile nor adopted again.
    retired.insert(retired.end(), adopted.begin(), adopted.end());
    adopted.clear();
    is_adopted = false;
    counts.clear();
    reorder.retain_ssrcs({});
    h264_cache.clear();
    sets = {};
    // With the sets emptied and the generation raised, the decoder is configured again as soon as
    // a VPS, an SPS and a PPS of the new stream are in.
    ++generation;
    recovery.clear();
    forget_packets();
    geometry = *next;
    decoder->set_canvas(geometry);
    stats.backing_width = geometry.canvas_width;
    stats.backing_height = geometry.canvas_height;
    stats.tile_count = geometry.tiles;
    last_progress = now;
    // The packet and report times are cleared below, so their ages now count from the restart and
    // the new stream is not taken for dead at once.
    reference = now;
    last_video.reset();
    run_start.reset();
    last_video_sr.reset();
    quiet = false;
    publish();
}

// Notes that a tile needs a keyframe; without a tile, all of them do. A tile already waiting keeps
// its entry, so repeated losses do not reset its request count or pace.
void MediaCore::State::arm_recovery(std::optional<std::uint8_t> tile, std::uint64_t now) {
    auto arm = [&](std::uint8_t t) {
        if (std::none_of(recovery.begin(), recovery.end(),
                         [&](const TileRecovery& r) { return r.tile == t; }))
            recovery.push_back({std::nullopt, now, 0, t});
    };
    if (tile) return arm(*tile);
    for (std::uint32_t t = 0; t < tiles() && t < 256; ++t) arm(static_cast<std::uint8_t>(t));
}

// Returns the number by which a packet is grouped, or nothing if it is not to be queued.
// Configuration packets are used up here: their SPS and PPS units replace the cached ones for that
// SSRC.
std::optional<std::uint16_t> MediaCore::State::h264_group_key(
    std::uint32_t ssrc, std::uint16_t seq, std::span<const std::uint8_t> payload) {
    auto parsed = am::rtp::parse_h264_payload(payload);
    if (!parsed) return std::nullopt;
    if (const auto* s = std::get_if<am::rtp::h264::Single>(&*parsed)) return s->don;
    if (const auto* f = std::get_if<am::rtp::h264::Fragment>(&*parsed)) return f->don;
    // A configuration packet does not go through push, so the reorder buffer learns of its
    // sequence number here.
    reorder.note_consumed(ssrc, seq);
    auto config = am::rtp::parse_avc_config(std::get<am::rtp::h264::Config>(*parsed).body);
    if (!config) return std::nullopt;
    std::vector<am::reorder::Bytes> units = config->sps;
    units.insert(units.end(), config->pps.begin(), config->pps.end());
    auto it = std::find_if(h264_cache.begin(), h264_cache.end(),
                           [&](const auto& e) { return e.first == ssrc; });
    if (it != h264_cache.end()) {
        it->second = std::move(units);
    } else {
        // At the cap the entry added first makes room; updates of an existing SSRC do not change
        // its place.
        if (h264_cache.size() >= kMaxH264Cache) h264_cache.erase(h264_cache.begin());
        h264_cache.emplace_back(ssrc, std::move(units));
    }
    return std::nullopt;
}

// Takes the groups that are ready, updates the parameter sets, submits complete groups to their
// tile's decoder and then collects presented frames. Losses and rejections are only noted in
// recovery; service_keyframe sends the requests.
void MediaCore::State::drain_ready(std::uint64_t now) {
    while (auto group = reorder.poll(now)) {
        auto& g = *group;
        // The shared counter moves only while tracing is on, so the switch is the number of groups
        // traced by the whole process.
        if (switches.au_trace > 0 && au_traced().fetch_add(1) < switches.au_trace) {
            std::string units;
            for (const auto& u : g.nal_units) {
                if (!units.empty()) units += ' ';
                units += "t" + std::to_string(u.empty() ? 255 : (u[0] >> 1) & 0x3F) + "/" +
                         std::to_string(u.size()) + "B";
            }
            const auto t = tile_for(g.ssrc);
            logging::debug(
                kMediaTarget,
                "AU tile=" + (t ? std::to_string(*t) : std::string("none")) +
                    " ssrc=" + hex32(g.ssrc) + " ts=" + std::to_string(g.group_key) +
                    " donl=" + (g.first_don ? std::to_string(*g.first_don) : std::string("none")) +
                    " idr=" + (g.keyframe ? "true" : "false") +
                    " incomplete=" + (g.incomplete ? "true" : "false") +
                    " gap=" + (g.gap_before ? "true" : "false") + " nalus=[" + units + "]");
        }
        if (!h264) {
            bool changed = false;
            for (const auto& u : g.nal_units) {
                if (u.empty()) continue;
                // The HEVC unit type sits in bits 1 to 6 of the first byte: 0x40 gives 32 (VPS),
                // 0x42 gives 33 (SPS) and 0x44 gives 34 (PPS).
                const unsigned type = (u[0] >> 1) & 0x3F;
                if ((type == 32 && sets.vps != u) || (type == 33 && sets.sps != u)) {
                    (type == 32 ? sets.vps : sets.sps) = u;
                    changed = true;
                } else if (type == 34) {
                    // PPS units are kept by id, as a stream can use several; a unit whose id
                    // cannot be read is skipped.
                    const auto id = dec::pps_id(u);
                    if (!id) continue;
                    auto it = std::find_if(sets.pps.begin(), sets.pps.end(),
                                           [&](const auto& p) { return p.first == *id; });
                    if (it == sets.pps.end()) {
                        sets.pps.emplace_back(*id, u);
                        changed = true;
                    } else if (it->second != u) {
                        it->second = u;
                        changed = true;
                    }
                }
            }
            // Sets repeated unchanged do not raise the generation, so they cause no new configure
            // call.
            if (changed) ++generation;
            if (!sets.vps.empty() && !sets.sps.empty() && !sets.pps.empty() &&
                configured != generation) {
                stats.configure_calls = saturating_add(stats.configure_calls, 1);
                // On failure configured keeps its old value, so the next group tries again. On
                // success every tile asks for a keyframe to start from.
                if (auto r = decoder->configure(sets); r) {
                    configured = generation;
                    arm_recovery(std::nullopt, now);
                } else {
                    stats.configure_failures = saturating_add(stats.configure_failures, 1);
                    stats.decode_failures = saturating_add(stats.decode_failures, 1);
                    decoder_error(r.error());
                    logging::warn(
                        kMediaTarget,
                        "media video decoder configure failed; nothing decodes until it succeeds",
                        logging::field("error", r.error().text()),
                        logging::field("generation", generation),
                        logging::field("failures", stats.configure_failures));
                }
            }
        }
        if (g.keyframe) stats.idr_access_units = saturating_add(stats.idr_access_units, 1);
        const auto tile = tile_for(g.ssrc);
        // Checked after the parameter sets were read, so those in an incomplete group still count
        // although its pictures are not submitted. An unmapped SSRC passes no tile here, which
        // arms all tiles.
        if (g.incomplete) {
            stats.incomplete_access_units = saturating_add(stats.incomplete_access_units, 1);
            arm_recovery(tile, now);
            continue;
        }
        // A complete group after a gap is still submitted; the keyframe request covers the
        // pictures lost before it.
        if (g.gap_before) arm_recovery(tile, now);
        if (!tile) {
            stats.unmapped_access_units = saturating_add(stats.unmapped_access_units, 1);
            continue;
        }
        dec::TileAccessUnit unit;
        if (h264) {
            auto it = std::find_if(h264_cache.begin(), h264_cache.end(),
                                   [&](const auto& e) { return e.first == g.ssrc; });
            if (it != h264_cache.end())
                for (const auto& u : it->second) unit.nal_units.emplace_back(u);
        }
        for (const auto& u : g.nal_units) unit.nal_units.emplace_back(u);
        unit.donl = g.first_don;
        unit.idr = g.keyframe;
        unit.tile = *tile;
        if (fed.size() <= *tile) fed.resize(std::size_t{*tile} + 1);
        // Recorded even if the submit below fails, since adopt has to know which stream last
        // reached this decoder.
        fed[*tile] = g.ssrc;
        if (auto r = decoder->submit(unit); r) {
            stats.access_units_decoded = saturating_add(stats.access_units_decoded, 1);
            // Accepted access units are what holds off a re-adoption; arriving packets alone do
            // not.
            last_progress = now;
            if (!first_submit) first_submit = now;
        } else {
            stats.decode_failures = saturating_add(stats.decode_failures, 1);
            decoder_error(r.error());
            arm_recovery(*tile, now);
            logging::warn(kMediaTarget,
                          "media video decoder rejected an access unit; requesting a keyframe",
                          logging::field("error", r.error().text()), logging::field("tile", *tile),
                          logging::field("idr", g.keyframe),
                          logging::field("failures", stats.decode_failures));
        }
    }
    presented.clear();
    decoder->take_presented(presented);
    for (const auto& p : presented) {
        last_presented = now;
        if (!first_frame) {
            first_frame = true;
            logging::info(kMediaTarget, "media video: first frame presented",
                          logging::field("after_ms", first_submit ? since(now, *first_submit) : 0),
                          logging::field("access_units", stats.access_units_decoded));
        }
        stats.frames_presented = saturating_add(stats.frames_presented, 1);
        // Collected here and acknowledged later by service_ltr.
        pending_ltr.push_back(p.donl);
        // A frame ends a recovery only once the host was asked: a decoder
        // that shows at once what follows a loss (concealed) would otherwise
        // end the recovery the loss started before any request went out.
        recovery.erase(std::remove_if(recovery.begin(), recovery.end(),
                                      [&](const TileRecovery& r) {
                                          return r.tile == p.tile && r.last_request;
                                      }),
                       recovery.end());
    }
    publish();
}

// Sends the keyframe requests that are due. The flag is read and cleared in one step, so a request
// made by another thread meanwhile is not lost.
void MediaCore::State::service_keyframe(std::uint64_t now) {
    if (shared.keyframe_request->exchange(false)) arm_recovery(std::nullopt, now);
    std::vector<std::size_t> due;
    for (std::size_t i = 0; i < recovery.size(); ++i) {
        const auto& r = recovery[i];
        // The first request goes out at once. With 5 sent the next is due after 150 ms, with 20 or
        // more after 1000 ms.
        if (!r.last_request ||
            (r.requests < kFastRequests && since(now, *r.last_request) >= kFirstRequestsMs) ||
            (r.requests >= kFastRequests && since(now, *r.last_request) >= kLaterRequestsMs))
            due.push_back(i);
    }
    if (due.empty()) return;
    // One number covers the whole batch; being 8 bits wide, it wraps from 255 to 0.
    if (switches.keyframe_compound) ++fir_sequence;
    for (const auto i : due) {
        auto& r = recovery[i];
        bool sent = false;
        if (switches.keyframe_compound) {
            // This form addresses the tile by its SSRC, which is unknown before adoption. Skipping
            // leaves last_request empty, so the request goes out once the group is adopted.
            if (r.tile >= adopted.size()) continue;
            const auto packet = am::rtcp::build_keyframe_compound(video_leg.client_ssrc,
                                                                  adopted[r.tile], fir_sequence);
            sent = video_leg.send_rtcp(out, packet);
        } else {
            const auto packet =
                am::rtcp::build_tile_keyframe_request(video_leg.client_ssrc, r.tile);
            // Sent three times against loss; one copy that gets out is enough to count as sent.
            for (int copy = 0; copy < 3; ++copy) sent = video_leg.send_rtcp(out, packet) || sent;
        }
        // Set even when sending failed, which keeps the retries paced. The request count moves
        // only on success, so failures do not push a tile into the slow pace.
        r.last_request = now;
        if (sent) {
            r.requests = r.requests == std::numeric_limits<std::uint32_t>::max() ? r.requests
                                                                                 : r.requests + 1;
            stats.keyframe_requests = saturating_add(stats.keyframe_requests, 1);
        }
    }
}

void MediaCore::State::service_ltr() {
    // The list is emptied even with acknowledgements switched off; otherwise it would grow with
    // each presented frame.
    auto values = std::exchange(pending_ltr, {});
    if (!switches.ltr_acks) return;
    for (const auto v : values)
        if (video_leg.send_rtcp(out, am::rtcp::build_ltr_ack(video_leg.client_ssrc, v)))
            stats.ltr_acks = saturating_add(stats.ltr_acks, 1);
}

void MediaCore::State::service_rctl(std::uint64_t now) {
    // Nothing to report before the first video packet, or after forget_packets until the next one.
    if (!last_packet) return;
    if (last_rctl && since(now, *last_rctl) < kRctlSpacingMs) return;
    last_rctl = now;
    am::rtcp::RctlParams p;
    p.packet_counter = rctl_counter;
    // Bits 8 to 23 of the last RTP timestamp: 0x12345678 gives 0x3456.
    p.timestamp_word = static_cast<std::uint16_t>(last_packet->first >> 8);
    // Milliseconds since that packet, held at 65535 so that a long silence does not wrap to a
    // small age.
    p.age_word =
        static_cast<std::uint16_t>(std::min<std::uint64_t>(since(now, last_packet->second), 65535));
    // Milliseconds turned into units of 1/1024 s, so 1000 becomes 1024. The cast keeps the low 16
    // bits, so the word wraps about every 64 seconds.
    p.clock_word = static_cast<std::uint16_t>(now * 128 / 125);
    // The delay above the baseline in units of 1/8192 s: 100 ms give 819. The cap of 65535 is
    // reached at about eight seconds.
    const double delay = std::round(std::max(fast - slow, 0.0) / 1000.0 * 8192.0);
    p.delay_word = static_cast<std::uint16_t>(std::min(delay, 65535.0));
    p.constant_word = 60000;
    if (video_leg.send_rtcp(out, am::rtcp::build_rctl(video_leg.client_ssrc, p)))
        stats.rctl_reports = saturating_add(stats.rctl_reports, 1);
}

// Estimates queueing delay by comparing arrival times with RTP timestamps. The reference packet
// defines zero, and fast and slow are running averages of how far later packets lag behind it.
void MediaCore::State::estimate_delay(std::uint32_t ssrc, std::uint32_t timestamp,
                                      std::uint64_t now) {
    auto it = std::find_if(timestamps.begin(), timestamps.end(),
                           [&](const auto& e) { return e.first == ssrc; });
    if (it != timestamps.end()) {
        // Packets of one frame share a timestamp, so just the first of them gives a sample.
        if (it->second == timestamp) return;
        it->second = timestamp;
    } else {
        if (timestamps.size() >= kMaxTimestamps) timestamps.erase(timestamps.begin());
        timestamps.emplace_back(ssrc, timestamp);
    }
    if (!delay_ref) {
        delay_ref = {now, timestamp};
        fast = slow = 0;
        return;
    }
    const double elapsed =
        static_cast<double>(std::min<std::uint64_t>(since(now, delay_ref->first), 0xFFFFFFFFu));
    // The unsigned 32-bit difference stays right when the timestamp wraps. The clock runs at 24000
    // ticks a second, so 23040 ticks are 960 ms.
    const double media =
        static_cast<double>(static_cast<std::uint32_t>(timestamp - delay_ref->second)) * 1000.0 /
        24000.0;
    const double d = elapsed - media;
    if (std::abs(d - fast) <= 30000 && std::abs(d - slow) <= 30000) {
        // With 1000 ms elapsed against 960 ms of media, d is 40; from zero, fast moves to 4 and
        // slow to 0.004.
        fast = 0.9 * fast + 0.1 * d;
        slow = 0.9999 * slow + 0.0001 * d;
        // Pulls the baseline down at once when the delay falls, so slow does not stay above fast
        // and their difference is the delay on top of the best recent level.
        if (fast < slow) slow = fast;
    } else {
        // A jump of more than 30 seconds means that the clocks no longer belong together; the
        // estimate starts over from this packet.
        delay_ref = {now, timestamp};
        fast = slow = 0;
    }
}

// Derives ages, stall and quiet state from the stored times, logs the transitions and publishes.
// Called from the slow tick, so the thresholds are noticed at its pace.
void MediaCore::State::update_progress_stats(std::uint64_t now) {
    if (h264) {
        // H.264 has no VPS, so this is set to true; the other two fields follow from the per-SSRC
        // cache.
        stats.have_vps = true;
        stats.have_sps = !h264_cache.empty();
        stats.pps_count =
            static_cast<std::uint32_t>(std::min<std::size_t>(h264_cache.size(), 0xFFFFFFFFu));
    } else {
        stats.have_vps = !sets.vps.empty();
        stats.have_sps = !sets.sps.empty();
        stats.pps_count = static_cast<std::uint32_t>(sets.pps.size());
    }
    stats.pinhole_sends = shared.pinhole_sends->load();
    stats.last_progress_age_ms = since(now, last_progress);
    // Before the first presented frame the age counts from the first submitted unit, and before
    // that from the last progress.
    stats.last_presented_age_ms = last_presented ? since(now, *last_presented)
                                  : first_submit ? since(now, *first_submit)
                                                 : stats.last_progress_age_ms;
    const std::uint64_t packet_age = since(now, last_video.value_or(reference));
    const std::uint64_t report_age = since(now, last_video_sr.value_or(reference));
    stats.video_packet_age_ms = packet_age;
    stats.video_report_age_ms = report_age;
    std::uint64_t decode_age = 0;
    if (run_start)
        decode_age =
            since(now, last_presented ? std::max(*run_start, *last_presented) : *run_start);

    const auto before = stats.stall;
    // The stream is alive while either packets or host reports are recent. It is dead only when
    // both have been missing for ten seconds.
    if (packet_age < kDeadAfterMs || report_age < kDeadAfterMs) {
        if (packet_age < kStallWindowMs && decode_age >= kStallWindowMs) {
            stats.stall = MediaStall::Decode;
            if (!before)
                logging::warn(
                    kMediaTarget,
                    "media video decode stalled: packets arrive but no frame presented within the "
                    "stall window",
                    logging::field("presented_age_ms", stats.last_presented_age_ms),
                    logging::field("decode_age_ms", decode_age),
                    logging::field("ever_presented", first_frame),
                    logging::field("access_units", stats.access_units_decoded),
                    logging::field("frames_presented", stats.frames_presented),
                    logging::field("decode_failures", stats.decode_failures),
                    logging::field("configure_failures", stats.configure_failures),
                    logging::field("last_error",
                                   stats.last_decoder_error ? stats.last_decoder_error : ""));
        } else {
            stats.stall.reset();
            if (before) logging::debug(kMediaTarget, "media video resumed after a stall");
        }
    } else {
        stats.stall = MediaStall::Dead;
        if (!before)
            logging::warn(kMediaTarget,
                          "media stream dead: no video packet and no host report on the video leg",
                          logging::field("packet_age_ms", packet_age),
                          logging::field("report_age_ms", report_age),
                          logging::field("frames_presented", stats.frames_presented));
    }
    // A still screen sends no packets while the host keeps reporting; that is logged once and not
    // treated as a stall.
    const bool quiet_now =
        report_age < kDeadAfterMs && packet_age >= kStallWindowMs && !stats.stall;
    if (quiet_now) {
        if (!quiet && stats.video_packets > 0) {
            logging::debug(
                kMediaTarget,
                "media video quiet: no packets while the host's reports continue (a still screen)",
                logging::field("packet_age_ms", packet_age),
                logging::field("report_age_ms", report_age));
            quiet = true;
        }
    } else {
        quiet = false;
    }
    if (stats.stall) {
        // Raises the shared flag at once when a stall begins and again every five seconds while it
        // lasts. Recovery clears the time, so the next stall is signalled without delay.
        if (!last_stall_report || since(now, *last_stall_report) >= kStallReportMs) {
            shared.stall->store(true);
            last_stall_report = now;
        }
    } else {
        last_stall_report.reset();
    }
    publish();
}

void MediaCore::State::send_receiver_feedback(std::uint64_t now, std::uint64_t counter) {
    // Video: a sender report every tenth tick, then the receiver report.
    std::vector<std::uint8_t> compound;
    if (counter % 10 == 0) {
        const auto wall_now = wall ? wall() : std::chrono::system_clock::now();
        const auto since_epoch = wall_now.time_since_epoch();
        // Seconds from 1900, where NTP time starts, to 1970. These values also stand if the wall
        // clock reads earlier than 1970.
        std::uint32_t seconds = 2'208'988'800u, fraction = 0;
        if (since_epoch.count() >= 0) {
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
            seconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns / 1'000'000'000) +
                                                 2'208'988'800u);
            // The part of a second scaled to 32 bits: half a second gives 0x80000000. The shifted
            // value stays below 2^62, so it fits.
            fraction = static_cast<std::uint32_t>(
                (static_cast<std::uint64_t>(ns % 1'000'000'000) << 32) / 1'000'000'000);
        }
        const double rtp_ts = static_cast<double>(now) / 1000.0 * 24000.0;
        const std::uint32_t ts =
            rtp_ts >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rtp_ts);
        compound = am::rtcp::build_empty_sr(video_leg.client_ssrc, seconds, fraction, ts);
    }
    // One block per adopted SSRC; before adoption the report goes out without blocks.
    std::vector<am::rtcp::ReportBlock> blocks;
    for (const auto ssrc : adopted) {
        const auto [lsr, dlsr] = video_leg.lsr_dlsr(ssrc, now);
        blocks.push_back({ssrc, video_rx->extended_highest_sequence(ssrc).value_or(0), lsr, dlsr});
    }
    const auto rr = am::rtcp::build_rr(video_leg.client_ssrc, blocks);
    compound.insert(compound.end(), rr.begin(), rr.end());
    video_leg.send_rtcp(out, compound);
    // Audio reports go out on every second tick, and without a block until an audio packet was
    // accepted.
    if (counter % 2 != 0) return;
    std::vector<am::rtcp::ReportBlock> audio_blocks;
    if (audio && audio->last) {
        const std::uint32_t ssrc = audio->last->first;
        const auto [lsr, dlsr] = audio_leg.lsr_dlsr(ssrc, now);
        audio_blocks.push_back(
            {ssrc, audio->rx.extended_highest_sequence(ssrc).value_or(0), lsr, dlsr});
    }
    audio_leg.send_rtcp(out, am::rtcp::build_rr(audio_leg.client_ssrc, audio_blocks));
}

// ---------------------------------------------------------------- the core

MediaCore::MediaCore(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defined here because State is complete only in this file's scope.
MediaCore::~MediaCore() = default;

runtime::Result<std::unique_ptr<MediaCore>, am::MediaError> MediaCore::create(
    const MediaKeys& keys, const CanvasGeometry& geometry, const am::MediaLimits& limits,
    std::unique_ptr<dec::HevcTileDecoder> video, std::unique_ptr<dec::AudioDecoder> audio,
    bool h264, MediaSwitches switches, Shared shared, runtime::WatchSender<MediaStats> stats,
    Output& output, WallClock wall) {
    const auto& b = keys.blobs;
    // The blobs are used in the order audio sender, audio receiver, video sender, video receiver.
    // Each receiver blob keys both the media packets and the control packets of its leg. A blob
    // that is refused ends the call before a core exists.
    VC_TRY_ASSIGN(auto video_rx, am::srtp::SrtpReceiver::from_key_blob(b[3].bytes()));
    VC_TRY_ASSIGN(auto audio_leg,
                  MediaLeg::create(Leg::Audio, keys.audio_ssrc, b[0].bytes(), b[1].bytes()));
    VC_TRY_ASSIGN(auto video_leg,
                  MediaLeg::create(Leg::Video, keys.video_ssrc, b[2].bytes(), b[3].bytes()));
    auto state = std::make_unique<State>(
        output, std::move(audio_leg), std::move(video_leg),
        am::reorder::ReorderBuffer(limits, h264 ? PayloadCodec::H264 : PayloadCodec::Hevc));
    // Without an audio decoder audio packets are ignored, but the audio leg still exchanges its
    // reports.
    if (audio) {
        VC_TRY_ASSIGN(auto audio_rx, am::srtp::SrtpReceiver::from_key_blob(b[1].bytes()));
        state->audio.emplace(
            State::AudioState{std::move(audio_rx), std::move(audio), std::nullopt});
    }
    state->video_rx.emplace(std::move(video_rx));
    state->wall = std::move(wall);
    state->decoder = std::move(video);
    state->h264 = h264;
    state->switches = switches;
    state->shared = std::move(shared);
    state->stats_tx.emplace(std::move(stats));
    state->geometry = geometry;
    auto& st = state->stats;
    st.codec = h264 ? PayloadCodec::H264 : PayloadCodec::Hevc;
    st.backing_width = geometry.canvas_width;
    st.backing_height = geometry.canvas_height;
    st.tile_count = geometry.tiles;
    // Has to follow the setting of stats_tx, which publish dereferences.
    state->publish();
    return std::unique_ptr<MediaCore>(new MediaCore(std::move(state)));
}

const MediaStats& MediaCore::stats() const {
    return s_->stats;
}
const std::vector<std::uint32_t>& MediaCore::adopted() const {
    return s_->adopted;
}

// Takes one datagram from the video socket: control packets go to the leg, media packets are
// authenticated, counted, considered for adoption and queued for reordering. Decryption happens in
// place, so the caller's buffer is changed.
void MediaCore::on_video_datagram(std::span<std::uint8_t> datagram, std::uint64_t now) {
    auto& s = *s_;
    // RTP and RTCP both carry version 2 in the top two bits, so the first byte lies between 0x80
    // and 0xBF.
    if (datagram.size() < 2 || (datagram[0] >> 6) != 2) return;
    // Tells RTCP from RTP on the shared socket: a sender report has type 200 (0xC8), which masks
    // to 0x40. RTP payload types 64 to 95 would match as well.
    if ((datagram[1] & 0x60) == 0x40) {
        const std::size_t reports = s.video_leg.receive_rtcp(datagram, now);
        s.stats.video_sender_reports = saturating_add(s.stats.video_sender_reports, reports);
        if (reports) s.last_video_sr = now;
        return;
    }
    const std::uint8_t expected = s.h264 ? am::rtp::kH264PayloadType : am::rtp::kHevcPayloadType;
    const std::uint8_t pt = datagram[1] & 0x7F;
    if (pt != expected) {
        // One bit per payload type, spread over two words: type 100 is bit 36 of the second word.
        // It limits the log to one line per type.
        auto& seen = s.seen_types[pt / 64];
        const std::uint64_t bit = std::uint64_t{1} << (pt % 64);
        if (!(seen & bit)) {
            seen |= bit;
            if (s.switches.stats_log)
                logging::debug(kMediaTarget,
                               "video socket: RTP payload type " + std::to_string(pt) + " ignored");
        }
        return;
    }
    // Comes before the counting, so a packet that fails authentication cannot influence adoption
    // or the timing.
    auto unprotected = s.video_rx->unprotect(datagram);
    if (!unprotected) {
        s.stats.video_auth_failures = saturating_add(s.stats.video_auth_failures, 1);
        return;
    }
    const auto& h = unprotected->header;
    s.stats.video_packets = saturating_add(s.stats.video_packets, 1);
    s.stats.video_bytes = saturating_add(s.stats.video_bytes, datagram.size());
    s.shared.pinhole_stop->store(true);
    // A pause of more than a second starts a new run, from which the decode age is measured.
    if (!s.last_video || since(now, *s.last_video) > kRunGapMs) s.run_start = now;
    s.last_video = now;
    auto count = std::find_if(s.counts.begin(), s.counts.end(),
                              [&](const auto& c) { return c.first == h.ssrc; });
    // With the table full a new SSRC is not counted, while known ones go on counting.
    if (count != s.counts.end())
        count->second = saturating_add(count->second, 1);
    else if (s.counts.size() < kMaxCounted)
        s.counts.emplace_back(h.ssrc, 1);
    // Must run before the next three lines: adopt forgets the packet timing and would otherwise
    // erase what this packet adds.
    s.maybe_adopt(now);
    s.last_packet = {h.timestamp, now};
    ++s.rctl_counter;
    s.estimate_delay(h.ssrc, h.timestamp, now);

    auto payload = am::rtp::strip_padding(
        h, datagram.subspan(unprotected->payload_begin,
                            unprotected->payload_end - unprotected->payload_begin));
    if (!payload) return;
    // HEVC packets are grouped by timestamp; H.264 packets by the number that h264_group_key reads
    // from the payload.
    std::uint32_t key = h.timestamp;
    if (s.h264) {
        auto k = s.h264_group_key(h.ssrc, h.sequence, *payload);
        if (!k) return;
        key = *k;
    }
    // Drains at once when push reports true; groups that become ready through waiting are picked
    // up by tick_fast.
    if (s.reorder.push(h.ssrc, h.sequence, key, h.marker, *payload, now)) s.drain_ready(now);
}

void MediaCore::on_audio_datagram(std::span<std::uint8_t> datagram, std::uint64_t now) {
    auto& s = *s_;
    if (datagram.size() < 2 || (datagram[0] >> 6) != 2) return;
    if ((datagram[1] & 0x60) == 0x40) {
        s.stats.audio_sender_reports =
            saturating_add(s.stats.audio_sender_reports, s.audio_leg.receive_rtcp(datagram, now));
        return;
    }
    if ((datagram[1] & 0x7F) != am::rtp::kAudioPayloadType || !s.audio) return;
    auto unprotected = s.audio->rx.unprotect(datagram);
    if (!unprotected) {
        s.stats.audio_auth_failures = saturating_add(s.stats.audio_auth_failures, 1);
        return;
    }
    const auto& h = unprotected->header;
    auto payload = am::rtp::strip_padding(
        h, datagram.subspan(unprotected->payload_begin,
                            unprotected->payload_end - unprotected->payload_begin));
    if (!payload) return;
    if (s.audio->last && s.audio->last->first == h.ssrc) {
        // The difference modulo 65536 handles the wrap: after 65535, packet 2 is 3 ahead. After
        // 10, packet 8 comes out as 65534 and is dropped as late; 0 is a repeat. A new SSRC skips
        // the test.
        const std::uint16_t ahead = static_cast<std::uint16_t>(h.sequence - s.audio->last->second);
        if (ahead == 0 || ahead > 0x8000) {
            s.stats.audio_late_drops = saturating_add(s.stats.audio_late_drops, 1);
            return;
        }
    }
    // Updated before decoding, so a packet the decoder rejects is not accepted a second time.
    s.audio->last = {h.ssrc, h.sequence};
    s.stats.audio_packets = saturating_add(s.stats.audio_packets, 1);
    s.stats.audio_bytes = saturating_add(s.stats.audio_bytes, datagram.size());
    if (auto r = s.audio->decoder->submit(*payload); !r) {
        s.stats.audio_decode_failures = saturating_add(s.stats.audio_decode_failures, 1);
        s.decoder_error(r.error());
        logging::warn(kMediaTarget, "media audio decoder rejected a packet",
                      logging::field("error", r.error().text()),
                      logging::field("failures", s.stats.audio_decode_failures));
    }
}

// Sends the keyframe requests and acknowledgements that video datagrams have given rise to,
// without waiting for the next fast tick.
void MediaCore::after_video(std::uint64_t now) {
    s_->service_keyframe(now);
    s_->service_ltr();
}

// The order matters: a restart is taken first, so that groups of the old stream are dropped rather
// than drained, and requests follow the draining and adoption that may arm them.
void MediaCore::tick_fast(std::uint64_t now) {
    auto& s = *s_;
    s.service_restart(now);
    s.drain_ready(now);
    s.maybe_adopt(now);
    s.service_keyframe(now);
    s.service_ltr();
    s.service_rctl(now);
}

void MediaCore::tick_slow(std::uint64_t now) {
    auto& s = *s_;
    // Raised before use, so the first tick counts as 1: audio reports start on tick 2 and the
    // first video sender report goes out on tick 10.
    ++s.slow_ticks;
    s.update_progress_stats(now);
    s.send_receiver_feedback(now, s.slow_ticks);
}

}  // namespace vnc_engine::media
