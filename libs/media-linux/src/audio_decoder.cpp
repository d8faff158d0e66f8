/*
 * Decodes AAC access units with FFmpeg into interleaved 16-bit samples and hands them to an SDL
 * output. `create_audio_decoder` builds the decoder first and the output second, and gives nothing
 * when either fails. Each `submit` runs one access unit through `decode`, whose result is a view
 * of a scratch buffer that the next call overwrites; `push` copies the samples into the ring
 * before that. A failed decode returns before the push, so nothing is queued for that unit.
 */
#include "media_linux/audio_decoder.hpp"

#include <algorithm>
#include <cmath>

#include "ffmpeg.hpp"
#include "logging/log.hpp"

namespace media_linux {

namespace {

constexpr const char* kTarget = "media_linux::media_audio";

using apple_media::MediaError;

std::int16_t to_s16(float value) {
    // NaN from a damaged stream plays as silence.
    if (!(value == value)) return 0;
    // Full scale is asymmetric: -1.0 maps to -32768 exactly, but 1.0 would give 32768, one past
    // the type, and is held at 32767.
    const float scaled = std::clamp(value * 32768.0f, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(std::lrint(scaled));
}

}  // namespace

struct EldDecoder::Impl {
    CodecContext context;
    Packet packet{av_packet_alloc()};
    AvFrame frame{av_frame_alloc()};
    std::vector<std::int16_t> scratch;

    // Appends the decoded frame's samples, interleaved; false for a sample
    // layout this decoder does not give.
    bool append(const AVFrame& f) {
        const int channels = f.ch_layout.nb_channels;
        // A frame without samples counts as taken, so `decode` goes on draining instead of
        // rejecting the unit.
        if (channels <= 0 || f.nb_samples <= 0) return true;
        const auto frames = static_cast<std::size_t>(f.nb_samples);
        const std::size_t first = scratch.size();
        // Grows behind what earlier frames of the same access unit left; `first` marks the old
        // end, so that an unknown sample format can undo the growth.
        scratch.resize(first + frames * kChannels);
        std::int16_t* out = scratch.data() + first;
        // A mono stream plays on both sides; channels past two are dropped.
        for (std::size_t c = 0; c < kChannels; ++c) {
            const std::size_t source =
                std::min<std::size_t>(c, static_cast<std::size_t>(channels - 1));
            switch (f.format) {
                case AV_SAMPLE_FMT_FLTP: {
                    const auto* in = reinterpret_cast<const float*>(f.extended_data[source]);
                    // The input has one array per channel; sample i of channel c lands at i *
                    // kChannels + c.
                    for (std::size_t i = 0; i < frames; ++i) out[i * kChannels + c] = to_s16(in[i]);
                    break;
                }
                case AV_SAMPLE_FMT_S16P: {
                    const auto* in = reinterpret_cast<const std::int16_t*>(f.extended_data[source]);
                    for (std::size_t i = 0; i < frames; ++i) out[i * kChannels + c] = in[i];
                    break;
                }
                default:
                    scratch.resize(first);
                    return false;
            }
        }
        return true;
    }
};

EldDecoder::EldDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EldDecoder::~EldDecoder() = default;

std::unique_ptr<EldDecoder> EldDecoder::create() {
    ffmpeg::route_log();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec) {
        logging::warn(kTarget, "this FFmpeg has no aac decoder");
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->context.reset(avcodec_alloc_context3(codec));
    if (!impl->context || !impl->packet || !impl->frame) return nullptr;
    AVCodecContext& c = *impl->context;
    c.sample_rate = static_cast<int>(kRate);
    av_channel_layout_default(&c.ch_layout, kChannels);
    // The configuration must be in place before avcodec_open2, which reads the extradata while
    // setting the decoder up.
    if (!ffmpeg::set_extradata(c, kAudioSpecificConfig)) return nullptr;
    const int status = avcodec_open2(&c, codec, nullptr);
    if (status < 0) {
        logging::warn(kTarget, "the aac-eld decoder did not open",
                      logging::field("status", status));
        return nullptr;
    }
    // clear() in `decode` keeps this capacity, so a unit of up to two frames needs no new
    // allocation.
    impl->scratch.reserve(2 * kFrameLength * kChannels);
    return std::unique_ptr<EldDecoder>(new EldDecoder(std::move(impl)));
}

runtime::Result<std::span<const std::int16_t>, MediaError> EldDecoder::decode(
    std::span<const std::uint8_t> access_unit) {
    if (access_unit.empty()) return runtime::Err{MediaError::malformed("empty audio access unit")};
    Impl& d = *impl_;
    d.scratch.clear();
    Packet packet = ffmpeg::packet_of(access_unit);
    bool rejected = !packet || avcodec_send_packet(d.context.get(), packet.get()) < 0;
    // Drains the decoder until it asks for more input. A frame left inside could make the next
    // send return EAGAIN, which is taken as a rejection above.
    while (!rejected) {
        const int got = avcodec_receive_frame(d.context.get(), d.frame.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
        if (got < 0) {
            rejected = true;
            break;
        }
        const bool taken = d.append(*d.frame);
        av_frame_unref(d.frame.get());
        if (!taken) rejected = true;
    }
    if (rejected) {
        // Samples from frames before the failure go too, so a rejected unit never gives partial
        // audio. A unit of exactly four zero bytes is no error and continues to the silence below.
        d.scratch.clear();
        const bool silent_unit =
            access_unit.size() == 4 &&
            std::all_of(access_unit.begin(), access_unit.end(), [](auto b) { return b == 0; });
        if (!silent_unit) return runtime::Err{MediaError::decoder("aac-eld decode rejected")};
    }
    // Also reached when the decoder took the unit but gave no samples yet: one frame of zeros
    // stands in, so a successful call never returns an empty span.
    if (d.scratch.empty()) d.scratch.assign(std::size_t{kFrameLength} * kChannels, 0);
    return std::span<const std::int16_t>(d.scratch);
}

EldAudioPlayer::EldAudioPlayer(std::unique_ptr<EldDecoder> decoder,
                               std::unique_ptr<PcmOutput> output)
    : decoder_(std::move(decoder)), output_(std::move(output)) {}

EldAudioPlayer::~EldAudioPlayer() {
    // Frees the decoder before any member destructor runs, whatever order the members are declared
    // in.
    decoder_.reset();
}

apple_media::decoder::Status EldAudioPlayer::submit(std::span<const std::uint8_t> access_unit) {
    VC_TRY_ASSIGN(const auto samples, decoder_->decode(access_unit));
    output_->push(samples);
    return {};
}

std::unique_ptr<apple_media::decoder::AudioDecoder> create_audio_decoder(bool log_teardown) {
    auto decoder = EldDecoder::create();
    if (!decoder) return nullptr;
    // Opened only once a decoder exists, so a missing codec never touches the audio device.
    auto output = PcmOutput::open(EldDecoder::kRate, EldDecoder::kChannels, log_teardown);
    if (!output) return nullptr;
    return std::make_unique<EldAudioPlayer>(std::move(decoder), std::move(output));
}

}  // namespace media_linux
