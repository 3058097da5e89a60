#pragma once

// What the benchmarks read about the running bridge, another process of the same user: CPU time,
// resident memory and open descriptors. Each throws when the reading fails, so a benchmark never
// reports (or judges drift on) a zero it did not measure.

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#if defined(__linux__)
#include <filesystem>
#include <fstream>
#include <sstream>
#elif defined(__APPLE__)
#include <libproc.h>
#include <mach/mach_time.h>
#include <sys/proc_info.h>

#include <vector>
#endif

namespace proc_stat_detail {

inline std::runtime_error Failed(const char* what, pid_t pid) {
  return std::runtime_error(std::string("cannot read the ") + what + " of process " +
                            std::to_string(pid));
}

#if defined(__linux__)
// A "Name:   value kB" line of /proc/PID/status, in MiB.
inline double StatusMiB(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) / 1024.0;
  }
  throw Failed(name.c_str(), pid);
}
#elif defined(__APPLE__)
inline rusage_info_v4 Usage(pid_t pid) {
  rusage_info_v4 ri{};
  if (proc_pid_rusage(pid, RUSAGE_INFO_V4, reinterpret_cast<rusage_info_t*>(&ri)) != 0) {
    throw Failed("resource usage", pid);
  }
  return ri;
}
#endif

}  // namespace proc_stat_detail

// CPU seconds (user + system) used so far by the running process `pid`.
inline double CpuSeconds(pid_t pid) {
#if defined(__linux__)
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto paren = all.rfind(')');
  if (paren == std::string::npos) throw proc_stat_detail::Failed("CPU time", pid);
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(all.substr(paren + 2));
  std::string field;
  long utime = -1, stime = -1;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  if (utime < 0 || stime < 0) throw proc_stat_detail::Failed("CPU time", pid);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
#elif defined(__APPLE__)
  // Counted in Mach time units, which are nanoseconds on Intel but not on Apple silicon.
  const rusage_info_v4 ri = proc_stat_detail::Usage(pid);
  mach_timebase_info_data_t tb{};
  mach_timebase_info(&tb);
  const double ns = static_cast<double>(ri.ri_user_time + ri.ri_system_time) * tb.numer / tb.denom;
  return ns / 1e9;
#else
#error "CpuSeconds: no way to read another process's CPU time on this platform"
#endif
}

// The resident set of the running process `pid` now, in MiB.
inline double RssMiB(pid_t pid) {
#if defined(__linux__)
  return proc_stat_detail::StatusMiB(pid, "VmRSS");
#elif defined(__APPLE__)
  return static_cast<double>(proc_stat_detail::Usage(pid).ri_resident_size) / (1024.0 * 1024.0);
#else
#error "RssMiB: no way to read another process's memory on this platform"
#endif
}

// What PeakRssMiB measures, for the benchmarks' reports.
#if defined(__APPLE__)
inline constexpr const char* kPeakMemory = "peak footprint";
#else
inline constexpr const char* kPeakMemory = "peak RSS";
#endif

// The peak memory of the running process `pid`, in MiB: its resident set on Linux. macOS keeps
// no peak resident set for a running process; its peak physical footprint (what Activity Monitor
// calls Memory) is the nearest.
inline double PeakRssMiB(pid_t pid) {
#if defined(__linux__)
  return proc_stat_detail::StatusMiB(pid, "VmHWM");
#elif defined(__APPLE__)
  return static_cast<double>(proc_stat_detail::Usage(pid).ri_lifetime_max_phys_footprint) /
         (1024.0 * 1024.0);
#else
#error "PeakRssMiB: no way to read another process's memory on this platform"
#endif
}

// The peak resident set of an ended child, from what wait4 reported: ru_maxrss counts KiB on Linux
// but bytes on macOS.
inline double MaxRssMiB(const rusage& ru) {
#if defined(__APPLE__)
  return static_cast<double>(ru.ru_maxrss) / (1024.0 * 1024.0);
#else
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
#endif
}

// The descriptors the running process `pid` has open.
inline std::size_t OpenDescriptors(pid_t pid) {
#if defined(__linux__)
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  if (ec) throw proc_stat_detail::Failed("descriptors", pid);
  return n;
#elif defined(__APPLE__)
  // The first call gives the room needed; a few more in case descriptors open meanwhile.
  const int need = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (need <= 0) throw proc_stat_detail::Failed("descriptors", pid);
  std::vector<proc_fdinfo> fds(static_cast<std::size_t>(need) / PROC_PIDLISTFD_SIZE + 16);
  const int got = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(),
                               static_cast<int>(fds.size() * PROC_PIDLISTFD_SIZE));
  if (got <= 0) throw proc_stat_detail::Failed("descriptors", pid);
  return static_cast<std::size_t>(got) / PROC_PIDLISTFD_SIZE;
#else
#error "OpenDescriptors: no way to count another process's descriptors on this platform"
#endif
}
