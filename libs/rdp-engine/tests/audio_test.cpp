// The host's sound: a scripted rdpsnd exchange through the device the
// library plays on (formats, volume, waves, close), the player's output
// rules, and playback through the SDL output on the dummy driver.

#include <freerdp/client/rdpsnd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio/player.hpp"
#include "link/sound_device.hpp"
#include "logging/capture.hpp"
#include "media_linux/pcm_output.hpp"

namespace {

using namespace rdp_engine;
using audio::Playing;
using audio::SoundPlayer;
using session::PcmFormat;

// Outputs that remember what reached them; the factory may refuse.
struct Journal {
    // One entry for each call to the factory's open, including calls it then refuses, so the size
    // counts attempts and not successes.
    std::vector<PcmFormat> opened;
    // Counted in the output's destructor, which makes it the tests' evidence of when the player
    // lets an output go.
    int dropped = 0;
    std::vector<std::pair<float, float>> volumes;
    std::vector<std::vector<std::int16_t>> waves;
};

// Holds a reference into the factory's journal, so the factory must outlive each output it made.
// The tests keep their own shared pointer to the factory for that reason.
class RecordingOutput final : public audio::AudioOutput {
  public:
    explicit RecordingOutput(Journal& j) : j_(j) {}
    ~RecordingOutput() override { ++j_.dropped; }
    void play(std::span<const std::int16_t> s) override {
        // Copies the samples, since the span only borrows them and the tests compare them after
        // the wave's own buffer is gone.
        j_.waves.emplace_back(s.begin(), s.end());
    }
    void set_volume(float l, float r) override { j_.volumes.emplace_back(l, r); }

  private:
    Journal& j_;
};

class RecordingFactory final : public audio::AudioOutputFactory {
  public:
    Journal journal;
    bool refuse = false;
    std::unique_ptr<audio::AudioOutput> open(std::uint32_t rate, std::uint16_t channels) override {
        // Recorded before the refusal check, so that a refused attempt still shows up in the
        // journal.
        journal.opened.push_back({rate, channels});
        if (refuse) return nullptr;
        return std::make_unique<RecordingOutput>(journal);
    }
};

// The library's side of the device: the entry, then the plugin's calls.
struct ScriptedChannel {
    // Plays the part of the rdpsnd plugin: builds the argument list, calls the device entry and
    // catches the device it registers. A failed entry leaves device null and result non-zero, so
    // tests check these before using the device.
    explicit ScriptedChannel(std::shared_ptr<SoundPlayer> player)
        : registration(std::move(player)) {
        // Kept in a member because argv stores a pointer to its characters; it must be filled
        // before argv and not changed afterwards.
        dev = registration.device_argument();
        argv = {const_cast<char*>("rdpsnd"), const_cast<char*>("sys:vellicast"), dev.data()};
        args.argc = static_cast<int>(argv.size());
        args.argv = argv.data();
        FREERDP_RDPSND_DEVICE_ENTRY_POINTS points{};
        points.rdpsnd = reinterpret_cast<rdpsndPlugin*>(this);
        points.pRegisterRdpsndDevice = [](rdpsndPlugin* self, rdpsndDevicePlugin* device) {
            reinterpret_cast<ScriptedChannel*>(self)->device = device;
        };
        points.args = &args;
        result = link::sound_device_entry()(&points);
    }
    ~ScriptedChannel() {
        // Runs before the members are destroyed, so the registration and the arguments still exist
        // while the device is freed.
        if (device) device->Free(device);
    }
    static AUDIO_FORMAT format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                               std::uint16_t bits) {
        AUDIO_FORMAT f{};
        f.wFormatTag = tag;
        f.nChannels = channels;
        f.nSamplesPerSec = rate;
        f.wBitsPerSample = bits;
        // Derived as for PCM: 2 channels of 16 bits give 2 * 16 / 8 = 4 bytes a frame, and at
        // 48000 frames a second 192000 bytes a second.
        f.nBlockAlign = static_cast<std::uint16_t>(channels * bits / 8);
        f.nAvgBytesPerSec = rate * f.nBlockAlign;
        return f;
    }
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // line.
    void open(const AUDIO_FORMAT& f) { ASSERT_TRUE(device->Open(device, &f, 0)); }
    void wave(std::vector<std::uint8_t> bytes) {
        // Zero is expected for dropped waves too: the 8-bit wave below goes through this same
        // check.
        EXPECT_EQ(device->Play(device, bytes.data(), bytes.size()), 0u);
    }

    link::SoundRegistration registration;
    std::string dev;
    std::vector<char*> argv;
    ADDIN_ARGV args{};
    rdpsndDevicePlugin* device = nullptr;
    unsigned int result = 1;
};

// The mono, 22050 Hz, 8-bit and AAC rows each differ from an accepted format in one field, so each
// shows that this field alone is enough for a refusal.
TEST(SoundDevice, TheFormatsThePlayerTakes) {
    auto player = std::make_shared<SoundPlayer>(std::make_shared<RecordingFactory>(),
                                                std::make_shared<Playing>());
    ScriptedChannel channel(player);
    ASSERT_EQ(channel.result, 0u);
    ASSERT_TRUE(channel.device);
    const struct {
        AUDIO_FORMAT format;
        bool taken;
    } cases[] = {
        {ScriptedChannel::format(1, 2, 48000, 16), true},
        {ScriptedChannel::format(1, 2, 44100, 16), true},
        {ScriptedChannel::format(1, 1, 48000, 16), false},
        {ScriptedChannel::format(1, 2, 22050, 16), false},
        {ScriptedChannel::format(1, 2, 48000, 8), false},
        {ScriptedChannel::format(2, 2, 44100, 4), false},        // ADPCM
        {ScriptedChannel::format(0xA106, 2, 48000, 16), false},  // AAC
    };
    for (const auto& c : cases)
        EXPECT_EQ(channel.device->FormatSupported(channel.device, &c.format) == TRUE, c.taken)
            << c.format.wFormatTag << " " << c.format.nChannels << " " << c.format.nSamplesPerSec
            << " " << c.format.wBitsPerSample;
    EXPECT_EQ(SoundPlayer::formats().size(), 2u);
    // Order matters here: 48000 comes first. The fields after the rate are bytes a second, bytes a
    // frame and bits a sample.
    EXPECT_EQ(SoundPlayer::formats()[0], (audio::WaveFormat{1, 2, 48000, 192000, 4, 16}));
    EXPECT_EQ(SoundPlayer::formats()[1], (audio::WaveFormat{1, 2, 44100, 176400, 4, 16}));
}

TEST(SoundDevice, AScriptedStreamOfVolumeWavesAndClose) {
    auto factory = std::make_shared<RecordingFactory>();
    auto playing = std::make_shared<Playing>();
    auto player = std::make_shared<SoundPlayer>(factory, playing);
    auto& j = factory->journal;
    {
        ScriptedChannel channel(player);
        ASSERT_TRUE(channel.device);
        // A volume before the first wave reaches the output when it opens:
        // left in the low word, right in the high one.
        channel.device->SetVolume(channel.device, 0x7FFF'FFFF);
        channel.open(ScriptedChannel::format(1, 2, 48000, 16));
        EXPECT_TRUE(j.opened.empty()) << "the output opens with the first wave";
        // Samples are little-endian 16-bit: 01 00 is 1 and FF FF is -1. The odd last byte makes no
        // sample and is left out.
        channel.wave({0x01, 0x00, 0xFF, 0xFF, 0x80});  // five bytes: two samples
        ASSERT_EQ(j.opened, (std::vector<PcmFormat>{{48000, 2}}));
        ASSERT_EQ(j.volumes.size(), 1u);
        EXPECT_FLOAT_EQ(j.volumes[0].first, 1.0f);
        EXPECT_NEAR(j.volumes[0].second, 0.5f, 0.0001f);
        ASSERT_EQ(j.waves.size(), 1u);
        EXPECT_EQ(j.waves[0], (std::vector<std::int16_t>{1, -1}));
        EXPECT_EQ(playing->get(), (PcmFormat{48000, 2}));

        // An 8-bit wave is dropped and leaves the output as it was.
        channel.open(ScriptedChannel::format(1, 2, 48000, 8));
        channel.wave({1, 2, 3, 4});
        EXPECT_EQ(j.waves.size(), 1u);
        EXPECT_EQ(j.opened.size(), 1u);
        EXPECT_EQ(playing->get(), (PcmFormat{48000, 2}));

        // Another rate opens a new output and drops the old one.
        channel.open(ScriptedChannel::format(1, 2, 44100, 16));
        channel.wave({0x10, 0x00, 0x20, 0x00});
        EXPECT_EQ(j.opened, (std::vector<PcmFormat>{{48000, 2}, {44100, 2}}));
        EXPECT_EQ(j.dropped, 1);
        EXPECT_EQ(playing->get(), (PcmFormat{44100, 2}));
        ASSERT_EQ(j.waves.size(), 2u);
        EXPECT_EQ(j.waves[1], (std::vector<std::int16_t>{16, 32}));

        // The host's volume goes to the open output at once.
        channel.device->SetVolume(channel.device, 0x0000'FFFF);
        // Both ends of the range convert exactly, so plain equality is enough.
        EXPECT_EQ(j.volumes.back(), (std::pair{1.0f, 0.0f}));

        // Close leaves the output open; the same format plays on.
        channel.device->Close(channel.device);
        // Sent without a new Open, so the device has to remember 44100 Hz stereo across Close. Two
        // bytes are a single sample, half a stereo frame, and still reach the output.
        channel.wave({0x30, 0x00});
        EXPECT_EQ(j.dropped, 1);
        EXPECT_EQ(j.waves.size(), 3u);
        EXPECT_NE(player->describe().find("44100"), std::string::npos);
    }
    // The device is gone with its channel; the output goes with the player.
    EXPECT_EQ(j.dropped, 1);
    // Releases the last owner, as the channel's share went with its scope. The journal stays
    // readable because the test still holds the factory.
    player.reset();
    EXPECT_EQ(j.dropped, 2);
}

TEST(SoundDevice, ARefusedOutputIsToldOnceAFormatAndTriedAgain) {
    // Set up before any wave is played, so that the first message is counted.
    logging::testing::Capture capture;
    auto factory = std::make_shared<RecordingFactory>();
    factory->refuse = true;
    auto playing = std::make_shared<Playing>();
    SoundPlayer player(factory, playing);
    const audio::WaveFormat f48{1, 2, 48000, 192000, 4, 16}, f44{1, 2, 44100, 176400, 4, 16};
    // Three waves of one format make three attempts to open but a single message.
    for (int i = 0; i < 3; ++i) player.wave(f48, std::vector<std::uint8_t>{1, 0});
    EXPECT_EQ(factory->journal.opened.size(), 3u) << "every wave tries again";
    EXPECT_FALSE(playing->get());
    EXPECT_EQ(capture.count("rdp_engine::audio", "the host's sound has no output here"), 1u);
    player.wave(f44, std::vector<std::uint8_t>{1, 0});
    EXPECT_EQ(capture.count("rdp_engine::audio", "the host's sound has no output here"), 2u);
    // Once an output opens and goes again, a refusal is told anew.
    factory->refuse = false;
    player.wave(f44, std::vector<std::uint8_t>{1, 0});
    EXPECT_EQ(playing->get(), (PcmFormat{44100, 2}));
    factory->refuse = true;
    // The change of rate gives up the open 44100 output, and then both attempts are refused. 48000
    // was already told above, so a third message shows that the successful open cleared that
    // memory.
    player.wave(f48, std::vector<std::uint8_t>{1, 0});
    player.wave(f48, std::vector<std::uint8_t>{1, 0});
    EXPECT_FALSE(playing->get());
    EXPECT_EQ(capture.count("rdp_engine::audio", "the host's sound has no output here"), 3u);
    EXPECT_EQ(factory->journal.waves.size(), 1u) << "only the wave that had an output";
    EXPECT_EQ(player.describe(), "SoundPlayer { playing: none }");
}

TEST(SoundDevice, AnUnknownPlayerTokenIsRefused) {
    FREERDP_RDPSND_DEVICE_ENTRY_POINTS points{};
    char* argv[] = {const_cast<char*>("rdpsnd"), const_cast<char*>("dev:999999999")};
    ADDIN_ARGV args{2, argv};
    points.args = &args;
    // Registering would be the failure here. FAIL returns from the function it stands in, which
    // works because the lambda returns void.
    points.pRegisterRdpsndDevice = [](rdpsndPlugin*, rdpsndDevicePlugin*) {
        FAIL() << "registered";
    };
    EXPECT_NE(link::sound_device_entry()(&points), 0u);
}

// The application's output: the SDL output behind the engine's interface.
class SdlFactory final : public audio::AudioOutputFactory {
  public:
    // Adapter that owns the SDL output and forwards to it, so the player needs to know only the
    // engine's interface.
    struct Output final : audio::AudioOutput {
        std::unique_ptr<media_linux::PcmOutput> pcm;
        void play(std::span<const std::int16_t> s) override { pcm->push(s); }
        void set_volume(float l, float r) override { pcm->set_volume(l, r); }
    };
    // Not owned: the player holds the output, and this pointer is good only until the player drops
    // it. The test below keeps to one format, so the output stays.
    Output* last = nullptr;
    std::unique_ptr<audio::AudioOutput> open(std::uint32_t rate, std::uint16_t channels) override {
        auto pcm = media_linux::PcmOutput::open(rate, channels);
        if (!pcm) return nullptr;
        auto out = std::make_unique<Output>();
        out->pcm = std::move(pcm);
        last = out.get();
        return out;
    }
};

TEST(SoundDevice, WavesPlayThroughTheSdlOutput) {
    auto factory = std::make_shared<SdlFactory>();
    auto player = std::make_shared<SoundPlayer>(factory, std::make_shared<Playing>());
    ScriptedChannel channel(player);
    ASSERT_TRUE(channel.device);
    channel.open(ScriptedChannel::format(1, 2, 48000, 16));
    // 200 ms of sound in 20 ms waves, as a host sends it.
    for (int i = 0; i < 10; ++i) channel.wave(std::vector<std::uint8_t>(3840, 0x11));
    // Checked after the waves because the output is opened by the first one; before that the
    // pointer is null.
    ASSERT_TRUE(factory->last) << "SDL_AUDIODRIVER=dummy opens a device without a sound card";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls until the buffer is empty or the deadline passes. The check after the loop tells the
    // two apart, so a stalled device fails the test instead of hanging it.
    while (factory->last->pcm->counters().buffered > 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(factory->last->pcm->counters().buffered, 0u)
        << "the device's thread played the waves";
}

}  // namespace
