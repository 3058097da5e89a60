// Writes a test tone as raw PCM (s16le, mono, 16 kHz) to standard output: a 440 Hz beep of
// 200 ms every second, silence between, for the given number of seconds.

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Samples, not text: no CR before each byte 10.
  ::_setmode(1, _O_BINARY);
#else
  // POSIX streams are bytes already.
#endif
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  constexpr int kRate = 16000;
  constexpr double kPi = 3.14159265358979323846;
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(seconds) * kRate);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const bool beep = i % kRate < kRate / 5;
    const double t = static_cast<double>(i) / kRate;
    pcm[i] = beep ? static_cast<std::int16_t>(8000 * std::sin(2 * kPi * 440 * t)) : 0;
  }
  // Little-endian on every machine this runs on.
  const char* p = reinterpret_cast<const char*>(pcm.data());
  std::size_t left = pcm.size() * sizeof(std::int16_t);
  while (left > 0) {
#if defined(_WIN32)
    const int n = ::_write(1, p, static_cast<unsigned>(left));
#else
    const ssize_t n = ::write(1, p, left);
#endif
    if (n <= 0) return 1;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}
