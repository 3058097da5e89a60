#include "sermon.hpp"

#include <cstdint>
#include <filesystem>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace simulator {

namespace fs = std::filesystem;

namespace {

// The running program's file, symbolic links resolved (Homebrew links bin/ into its prefix).
fs::path ProgramFile() {
  std::error_code ec;
#if defined(__linux__)
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
#elif defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  fs::path exe = fs::canonical(buf.c_str(), ec);
#else
  fs::path exe;
#endif
  return ec ? fs::path() : exe;
}

}  // namespace

std::string InstalledSermon() {
  const fs::path exe = ProgramFile();
  if (exe.empty()) return "";
  // SIMULATOR_SERMON: the sermon's place relative to the program's folder, the same in the build
  // tree and in every installation (set by the install rules).
  return (exe.parent_path() / SIMULATOR_SERMON).lexically_normal().string();
}

}  // namespace simulator
