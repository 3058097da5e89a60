#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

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

// The arguments given to ffmpeg for `device` ("default" when empty) under `input`, after the
// program name: 18, and 2 more for DirectShow's buffer.
std::vector<std::string> MicArgs(const std::string& device, MicInput input = DefaultMicInput());

// An audio input as ffmpeg's DirectShow device list shows it.
struct MicDevice {
  std::string name;         // e.g. "Microphone (USB Audio)"
  std::string alternative;  // "@device_cm_{...}\wave_{...}": stays when Windows renames it
  friend bool operator==(const MicDevice&, const MicDevice&) = default;
};

// The audio inputs in what `ffmpeg -list_devices true -f dshow -i dummy` wrote to its standard
// error, in order; video devices are left out. Reads both the listing of ffmpeg 5 and later (a
// kind after each name) and the older one (a heading for each kind).
std::vector<MicDevice> DirectShowDevices(std::string_view listing);

// What `--audio-mic list` prints: on Windows the DirectShow audio inputs with the names to pass
// (ffmpeg is asked), elsewhere how to list this system's inputs.
base::Result<std::string> ListMics();

}  // namespace audio
