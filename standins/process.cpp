#include "standins/process.hpp"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <boost/asio/windows/object_handle.hpp>

#include "stream/fd_stream.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#if defined(__linux__)
#include <sys/syscall.h>
#elif defined(__APPLE__)
#include <sys/event.h>
#endif
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#endif

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/readable_pipe.hpp>

#include "base/posix.hpp"

namespace standins {

namespace asio = boost::asio;

#if defined(_WIN32)
// The process handle turns signalled when the child exits.
using ExitWatch = asio::windows::object_handle;
#else
// A descriptor that turns readable when the child exits (see ExitDescriptor).
using ExitWatch = asio::posix::stream_descriptor;
#endif

struct Child::State {
  explicit State(asio::io_context& io) : out_sd(io), err_sd(io), exit_sd(io) {}
  asio::readable_pipe out_sd, err_sd;
  ExitWatch exit_sd;
  std::string out, err;
  bool out_done = false, err_done = false, exited = false;
  int status = 0;
#if defined(_WIN32)
  // No resource use: only the benchmarks read it, and they are not built for Windows.
#else
  rusage usage{};
#endif
  std::array<char, 4096> out_buf{}, err_buf{};
  std::function<void(std::string_view)> on_out, on_err;
  std::function<void()> on_exit;

  bool done() const { return exited && out_done && err_done; }
  // Tells the owner once everything is in.
  void CheckDone() {
    if (!done() || !on_exit) return;
    auto f = std::move(on_exit);
    on_exit = nullptr;
    f();
  }
};

namespace {

// Runs `io` until `done` holds or `limit` passes, waking on every handler rather than on a clock.
template <class Done>
bool RunUntil(asio::io_context& io, Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (io.stopped()) io.restart();
    io.run_one_until(deadline);
  }
  return true;
}

void ReadAll(std::shared_ptr<Child::State> st, asio::readable_pipe* sd,
             std::string* into, const std::function<void(std::string_view)>* hand_over,
             std::array<char, 4096>* buf, bool* done) {
  sd->async_read_some(asio::buffer(*buf), [st, sd, into, hand_over, buf, done](
                                              boost::system::error_code ec, std::size_t n) {
    if (*hand_over) {
      if (n > 0) (*hand_over)(std::string_view(buf->data(), n));
    } else {
      into->append(buf->data(), n);
    }
    if (ec) {
      *done = true;
      st->CheckDone();
      return;
    }
    ReadAll(st, sd, into, hand_over, buf, done);
  });
}

}  // namespace

#if defined(_WIN32)

namespace {

// The child's environment: ours with `changes` applied. Windows compares names without regard to
// case and keeps them sorted so.
std::wstring EnvironmentBlock(const std::map<std::string, std::optional<std::string>>& changes) {
  auto upper = [](std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(::towupper(c));
    return s;
  };
  std::map<std::wstring, std::wstring> env;  // by upper-case name: the entry as it is written
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* e = block; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
    const std::wstring entry(e);
    // Entries such as "=C:=C:\x" (a drive's working folder) start with "=".
    const auto eq = entry.find(L'=', 1);
    env[upper(entry.substr(0, eq))] = entry;
  }
  ::FreeEnvironmentStringsW(block);
  for (const auto& [k, v] : changes) {
    const std::wstring name = base::Widen(k);
    if (v) {
      env[upper(name)] = name + L"=" + base::Widen(*v);
    } else {
      env.erase(upper(name));
    }
  }
  std::wstring out;
  for (const auto& [k, entry] : env) {
    out += entry;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

void WatchExit(std::shared_ptr<Child::State> st, HANDLE process) {
  st->exit_sd.async_wait([st, process](boost::system::error_code ec) {
    if (ec) return;
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    st->status = static_cast<int>(code);
    st->exited = true;
    st->CheckDone();
  });
}

// Wine (on Linux) carries no console event from one process to another, but turns a SIGINT of the
// Unix process behind a Windows one into Ctrl-C for it, as a terminal's Ctrl-C does. There a
// signal goes to that Unix process: found in Linux's /proc by its arguments, and sent by Linux's
// kill, which wine starts as it is.
bool UnderWine() {
  static const bool wine =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

void SignalUnderWine(const std::vector<std::string>& argv) {
  // /proc's cmdline: the arguments, each ended by a NUL (wine pads its own with more).
  std::string want;
  for (const std::string& a : argv) want += a + '\0';
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("Z:\\proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = ReadFile(entry.path().string() + "\\cmdline");
    if (cmdline.starts_with(want) &&
        cmdline.find_first_not_of(std::string(" \0", 2), want.size()) == std::string::npos) {
      found.push_back(name);
    }
  }
  if (found.size() != 1) {
    throw std::runtime_error("signal under wine: " + std::to_string(found.size()) +
                             " processes run " + argv[0]);
  }
  auto kill = base::StartChild({"Z:\\bin\\kill", "-INT", found[0]}, base::SpawnOptions{});
  if (!kill) throw std::runtime_error("signal under wine: " + kill.error().message());
  ::WaitForSingleObject(kill->process, 10000);
  ::CloseHandle(kill->process);
}

HANDLE OpenNull(DWORD access) {
  return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

}  // namespace

Child::Child(asio::io_context& io, const ChildOptions& opts)
    : io_(io), st_(std::make_shared<State>(io)) {
  st_->on_out = opts.on_out;
  st_->on_err = opts.on_err;
  st_->on_exit = opts.on_exit;

  base::SpawnOptions spawn;
  std::vector<HANDLE> ours;  // closed once the child has its copies
  stream::Pipe out{}, err{};
  if (opts.inherit_output) {
    spawn.out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    spawn.err = ::GetStdHandle(STD_ERROR_HANDLE);
  } else {
    auto o = stream::OpenPipe();
    auto e = stream::OpenPipe();
    if (!o || !e) throw std::runtime_error("pipe");
    out = *o;
    err = *e;
    spawn.out = out.write;
    spawn.err = err.write;
    ours.push_back(out.write);
    ours.push_back(err.write);
  }
  HANDLE stdin_write = nullptr;
  switch (opts.stdin_mode) {
    case StdinMode::kNull:
      spawn.in = OpenNull(GENERIC_READ);
      ours.push_back(spawn.in);
      break;
    case StdinMode::kPipe: {
      HANDLE r = nullptr;
      if (!::CreatePipe(&r, &stdin_write, nullptr, 0)) throw std::runtime_error("pipe");
      spawn.in = r;
      ours.push_back(r);
      break;
    }
    case StdinMode::kClosed:
      break;
    case StdinMode::kInherit:
      spawn.in = ::GetStdHandle(STD_INPUT_HANDLE);
      break;
  }
  spawn.cwd = opts.cwd;
  spawn.env = EnvironmentBlock(opts.env);
  // A group of its own, so that a Ctrl-Break can be sent to it alone (see Signal). Under wine,
  // where the signal is a Ctrl-C, one that the child would ignore.
  spawn.flags = UnderWine() ? 0 : CREATE_NEW_PROCESS_GROUP;
  argv_ = opts.argv;
  auto started = base::StartChild(opts.argv, spawn);
  for (HANDLE h : ours) ::CloseHandle(h);
  if (!started) {
    for (HANDLE h : {out.read, err.read, stdin_write}) {
      if (h != nullptr) ::CloseHandle(h);
    }
    throw std::runtime_error("spawn: " + started.error().message());
  }
  process_ = started->process;
  pid_ = static_cast<pid_t>(started->pid);
  if (stdin_write != nullptr) {
    stdin_fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(stdin_write), _O_BINARY);
  }

  if (opts.inherit_output) {
    st_->out_done = st_->err_done = true;
  } else {
    st_->out_sd.assign(out.read);
    st_->err_sd.assign(err.read);
    ReadAll(st_, &st_->out_sd, &st_->out, &st_->on_out, &st_->out_buf, &st_->out_done);
    ReadAll(st_, &st_->err_sd, &st_->err, &st_->on_err, &st_->err_buf, &st_->err_done);
  }
  // A copy of the handle for the event loop, which closes its own.
  HANDLE watch = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), process_, ::GetCurrentProcess(), &watch, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  st_->exit_sd.assign(watch);
  WatchExit(st_, process_);
}

Child::~Child() {
  CloseStdin();
  if (!st_->exited) {
    ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, INFINITE);
    st_->exited = true;
  }
  boost::system::error_code ignored;
  st_->exit_sd.close(ignored);
  st_->out_sd.close(ignored);
  st_->err_sd.close(ignored);
  ::CloseHandle(process_);
}

void Child::Signal(int) const {
  if (st_->exited) return;
  if (UnderWine()) return SignalUnderWine(argv_);
  ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
}

void Child::CloseStdin() {
  if (stdin_fd_ >= 0) ::_close(stdin_fd_);
  stdin_fd_ = -1;
}

std::optional<int> Child::exit_code() const {
  if (!st_->exited) return std::nullopt;
  return st_->status;
}

std::optional<int> Child::term_signal() const {
  return std::nullopt;
}

#else

namespace {

#if defined(__linux__)
int ExitDescriptor(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) throw std::runtime_error("pidfd_open");
  return fd;
}
#elif defined(__APPLE__)
// No pidfd on macOS: a kqueue watching the child's exit is itself readable once the exit is queued.
int ExitDescriptor(pid_t pid) {
  int kq = ::kqueue();
  if (kq < 0) throw std::runtime_error("kqueue");
  ::fcntl(kq, F_SETFD, FD_CLOEXEC);
  struct kevent ev;
  EV_SET(&ev, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(kq, &ev, 1, nullptr, 0, nullptr) == 0) return kq;
  const int err = errno;
  ::close(kq);
  // ESRCH: the child has already exited; a pipe at end-of-file is readable at once.
  if (err != ESRCH) throw std::runtime_error("kevent");
  int p[2];
  if (base::OpenPipe(p) != 0) throw std::runtime_error("pipe");
  ::close(p[1]);
  return p[0];
}
#else
#error "ExitDescriptor: no way to watch a child's exit on this platform"
#endif


// Reaps the child once its exit descriptor turns readable. The event loop can report it ready
// while the child still runs (seen here under load: a readiness meant for an earlier descriptor of
// the same number), and a blocking wait would then stall every stand-in on the loop until the
// child gave up on them: so the wait never blocks, and a child still running is watched again.
void WatchExit(std::shared_ptr<Child::State> st, pid_t pid) {
  st->exit_sd.async_wait(asio::posix::stream_descriptor::wait_read,
                         [st, pid](boost::system::error_code ec) {
                           if (ec) return;
                           const pid_t got = ::wait4(pid, &st->status, WNOHANG, &st->usage);
                           if (got == 0) return WatchExit(st, pid);
                           if (got == pid) st->exited = true;
                           st->CheckDone();
                         });
}

}  // namespace

Child::Child(asio::io_context& io, const ChildOptions& opts)
    : io_(io), st_(std::make_shared<State>(io)) {
  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  if (!opts.inherit_output && (base::OpenPipe(out) != 0 || base::OpenPipe(err) != 0)) {
    throw std::runtime_error("pipe");
  }
  if (opts.stdin_mode == StdinMode::kPipe && base::OpenPipe(in) != 0)
    throw std::runtime_error("pipe");
  st_->on_out = opts.on_out;
  st_->on_err = opts.on_err;
  st_->on_exit = opts.on_exit;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!opts.inherit_output) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  }
  switch (opts.stdin_mode) {
    case StdinMode::kNull:
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      break;
    case StdinMode::kPipe:
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
      break;
    case StdinMode::kClosed:  // below, with the descriptors the child does not get
    case StdinMode::kInherit:
      break;
  }
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  std::map<std::string, std::string> env;
  for (char** e = base::Environment(); *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> env_strs;
  for (const auto& [k, v] : env) env_strs.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : env_strs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Signals ignored or blocked here would be inherited: the child starts with the defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The child must not hold our listeners and connections (a stand-in restarted on its port
  // could not listen again while the bridge under test kept a copy).
  int rc = opts.stdin_mode == StdinMode::kClosed ? base::InheritOnlyStandardStreams(&fa, &attr, {0})
                                                 : base::InheritOnlyStandardStreams(&fa, &attr);
  if (rc == 0) rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  for (int fd : {out[1], err[1], in[0]}) {
    if (fd >= 0) ::close(fd);
  }
  if (rc != 0) {
    for (int fd : {out[0], err[0], in[1]}) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
  }
  stdin_fd_ = in[1];

  if (opts.inherit_output) {
    st_->out_done = st_->err_done = true;
  } else {
    st_->out_sd.assign(out[0]);
    st_->err_sd.assign(err[0]);
    ReadAll(st_, &st_->out_sd, &st_->out, &st_->on_out, &st_->out_buf, &st_->out_done);
    ReadAll(st_, &st_->err_sd, &st_->err, &st_->on_err, &st_->err_buf, &st_->err_done);
  }
  // A descriptor that turns readable when the child exits: no SIGCHLD handling and no polling.
  st_->exit_sd.assign(ExitDescriptor(pid_));
  WatchExit(st_, pid_);
}

Child::~Child() {
  CloseStdin();
  if (!st_->exited) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st_->status, 0);
    st_->exited = true;
  }
  boost::system::error_code ignored;
  st_->exit_sd.close(ignored);
  st_->out_sd.close(ignored);
  st_->err_sd.close(ignored);
}

void Child::Signal(int sig) const {
  // Once reaped, the pid may belong to someone else.
  if (!st_->exited) ::kill(pid_, sig);
}

void Child::CloseStdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::optional<int> Child::exit_code() const {
  if (!st_->exited || !WIFEXITED(st_->status)) return std::nullopt;
  return WEXITSTATUS(st_->status);
}

const rusage& Child::usage() const {
  return st_->usage;
}

std::optional<int> Child::term_signal() const {
  if (!st_->exited || !WIFSIGNALED(st_->status)) return std::nullopt;
  return WTERMSIG(st_->status);
}

#endif

const std::string& Child::out() const {
  return st_->out;
}
const std::string& Child::err() const {
  return st_->err;
}
bool Child::exited() const {
  return st_->exited;
}

bool Child::Wait(std::chrono::milliseconds limit) {
  return RunUntil(
      io_, [&] { return st_->done(); }, limit);
}

bool Child::WaitErr(const std::string& text, std::chrono::milliseconds limit) {
  return RunUntil(
      io_, [&] { return st_->err.find(text) != std::string::npos; }, limit);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  f << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace standins
