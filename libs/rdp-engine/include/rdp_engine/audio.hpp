#pragma once
// The source of audio outputs for a session's sound. Its presence in the
// configuration makes the engine attach the sound channel.

namespace rdp_engine::audio {

class AudioOutputFactory {
  public:
    virtual ~AudioOutputFactory() = default;
};

}  // namespace rdp_engine::audio
