#pragma once

#include "base/error.hpp"
#include "bridge/config.hpp"
#include "cmd/flags.hpp"

namespace cmd {

// Where a run's audio comes from.
enum class AudioInput { kNone, kFile, kStdin, kMic };

// A run's settings from the command line and the environment, read and checked once, for a
// standalone run, control mode and the preflight alike.
struct RunSettings {
  // The addresses, the church, BRIDGE_TOKEN and end_on_exit; the audio source is opened by the
  // caller.
  bridge::Config config;
  AudioInput audio = AudioInput::kNone;
  // More than one audio source was asked for; `audio` is kNone then.
  base::Error audio_err;
};

// The settings `o` asks for, with BRIDGE_TOKEN from the environment (read after .env is loaded).
RunSettings ToSettings(const Options& o);

}  // namespace cmd
