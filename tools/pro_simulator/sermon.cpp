#include "sermon.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#elif defined(_WIN32)
#include <windows.h>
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
#elif defined(_WIN32)
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = 0;
  while ((n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()))) ==
         buf.size()) {
    buf.resize(buf.size() * 2);
  }
  if (n == 0) return {};
  buf.resize(n);
  fs::path exe = fs::path(buf);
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
