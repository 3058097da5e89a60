#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "audio/reader_source.hpp"

namespace audio {

// The capture interface ffmpeg reads a microphone through.
enum class MicInput { kAVFoundation, kPulse, kAlsa, kDirectShow };

// This computer's: AVFoundation on a Mac, DirectShow on Windows; on Linux PulseAudio (PipeWire
// serves it too) when its server can be reached ($PULSE_SERVER, or the socket under
// $XDG_RUNTIME_DIR), else ALSA.
MicInput DefaultMicInput();

// Starts ffmpeg capturing the audio device `device` ("default" when empty) of this computer's
// capture interface as raw s16le mono 16 kHz on its standard output. Closing the source kills and
// reaps ffmpeg. DirectShow has no default device: on Windows "default" is the first audio input
// ffmpeg lists.
base::Result<std::unique_ptr<ReaderSource>> OpenMic(const boost::asio::any_io_executor& ex,
                                                    const std::string& device);

// "AVFoundation", "PulseAudio", "ALSA", "DirectShow".
std::string_view MicInputName(MicInput input);

// An input that ffmpeg can capture.
struct MicDevice {
  std::string name;         // what --audio-mic takes
  std::string description;  // as the system describes it; may be empty
  bool is_default = false;  // the system's default input
  // DirectShow's other name for it ("@device_cm_{...}\wave_{...}"), which --audio-mic takes too
  // and which stays when Windows renames the input; empty elsewhere.
  std::string alternative;
};

// The arguments after the program name that make ffmpeg list the inputs of `input`.
std::vector<std::string> MicListArgs(MicInput input);

// The inputs in ffmpeg's listing `text` (its standard output and error together), led by
// "default" where the listing does not name it itself; fails when `text` is no listing, and for
// DirectShow when it lists no audio input (its "default" is the first one listed). DirectShow's
// listing is read in the form of ffmpeg 5 and later (a kind after each name) and in the older one
// (a heading for each kind); video devices are left out.
base::Result<std::vector<MicDevice>> ParseMicList(MicInput input, std::string_view text);

// Runs ffmpeg to list the inputs of `input`; gives up when `ctx` ends.
boost::asio::awaitable<base::Result<std::vector<MicDevice>>> ListMics(const base::Context& ctx,
                                                                      MicInput input);

// The arguments given to ffmpeg for `device` ("default" when empty) under `input`, after the
// program name: 18, and 2 more for DirectShow's buffer.
std::vector<std::string> MicArgs(const std::string& device, MicInput input = DefaultMicInput());

}  // namespace audio
