#pragma once

#if defined(_WIN32)
#else
#include <sys/resource.h>
#endif
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

// A child process of the real executables, for the tests and the demo: its standard output and
// error are collected (or handed over) on the caller's event loop while it runs.
namespace standins {

enum class StdinMode { kNull, kPipe, kClosed, kInherit };

struct ChildOptions {
  std::vector<std::string> argv;
  // Variables to set (or, with a nullopt value, to remove) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;  // empty: this process's
  StdinMode stdin_mode = StdinMode::kNull;
  // Standard output and error go where this process's go; out() and err() stay empty.
  bool inherit_output = false;
  // When set, each piece of standard output (error) goes here instead of into out() (err()).
  std::function<void(std::string_view)> on_out, on_err;
  // Called once the child has exited and its output is read to the end.
  std::function<void()> on_exit;
};

class Child {
 public:
  Child(boost::asio::io_context& io, const ChildOptions& opts);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `sig`. On Windows, where the child runs in a process group of its own, every signal is a
  // Ctrl-Break: the one stop request a program there can be sent. Under wine it is a Ctrl-C.
  void Signal(int sig) const;
  // The write end of the child's standard input (kPipe), or -1; CloseStdin ends it. On Windows
  // a descriptor of the C runtime, for _write.
  int stdin_fd() const { return stdin_fd_; }
  void CloseStdin();

  const std::string& out() const;
  const std::string& err() const;
  bool exited() const;
  // The exit status; nullopt while running or when a signal ended it.
  std::optional<int> exit_code() const;
  std::optional<int> term_signal() const;
#if defined(_WIN32)
  // No resource use: only the benchmarks read it, and they are not built for Windows.
#else
  // The child's resource use (CPU time, peak RSS), valid once it has exited.
  const rusage& usage() const;
#endif

  // Runs `io` until the child has exited (and its output is read to the end) or `limit` passes.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Runs `io` until the child's standard error contains `text`.
  bool WaitErr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));

  struct State;

 private:
  boost::asio::io_context& io_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::shared_ptr<State> st_;
#if defined(_WIN32)
  void* process_ = nullptr;  // the process handle
  std::vector<std::string> argv_;
#endif
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

}  // namespace standins
