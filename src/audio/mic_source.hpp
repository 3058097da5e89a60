#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "audio/reader_source.hpp"

namespace audio {

// The capture interface ffmpeg reads a microphone through.
enum class MicInput { kAVFoundation, kPulse, kAlsa };

// This computer's: AVFoundation on a Mac; on Linux PulseAudio (PipeWire serves it too) when its
// server can be reached ($PULSE_SERVER, or the socket under $XDG_RUNTIME_DIR), else ALSA.
MicInput DefaultMicInput();

// Starts ffmpeg capturing the audio device `device` ("default" when empty) of this computer's
// capture interface as raw s16le mono 16 kHz on its standard output. Closing the source kills and
// reaps ffmpeg.
base::Result<std::unique_ptr<ReaderSource>> OpenMic(const boost::asio::any_io_executor& ex,
                                                    const std::string& device);

// The 18 arguments given to ffmpeg for `device` ("default" when empty) under `input`, after the
// program name.
std::vector<std::string> MicArgs(const std::string& device, MicInput input = DefaultMicInput());

}  // namespace audio
