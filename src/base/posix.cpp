#include "base/posix.hpp"

#if defined(_WIN32)

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <memory>

namespace base {

std::vector<std::string> Arguments(int, char**) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> args;
  for (int i = 1; wide != nullptr && i < n; ++i) args.push_back(Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

Error LastError() {
  return FromCode(boost::system::error_code(static_cast<int>(::GetLastError()),
                                            boost::system::system_category()));
}

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::wstring CommandLine(const std::vector<std::string>& args) {
  std::wstring line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += L' ';
    const std::wstring a = Widen(arg);
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += a;
      continue;
    }
    // Backslashes are literal except before a quote, where each pair stands for one.
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : a) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      if (c == L'"') backslashes = 2 * backslashes + 1;
      line.append(backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
  }
  return line;
}

namespace {

bool IsFile(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring FolderOfThisProgram() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

std::string FindProgram(const std::string& name) {
  std::vector<std::wstring> folders;
  if (std::wstring own = FolderOfThisProgram(); !own.empty()) folders.push_back(own);
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), size));
  for (std::size_t start = 0; start <= path.size();) {
    auto end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(start, end - start);
    // PATH entries may be quoted, and an empty one is not the working folder here.
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
      folder = folder.substr(1, folder.size() - 2);
    }
    if (!folder.empty()) folders.push_back(folder);
    start = end + 1;
  }
  const std::wstring wname = Widen(name);
  for (const std::wstring& folder : folders) {
    const std::wstring base = folder + L"\\" + wname;
    for (const wchar_t* ext : {L".exe", L""}) {
      if (IsFile(base + ext)) return Narrow(base + ext);
    }
  }
  return {};
}

char** Environment() {
  return _environ;
}

Result<Spawned> StartChild(const std::vector<std::string>& args, const SpawnOptions& opts) {
  if (args.empty()) return Error::New("no program to start");
  // Copies that the child may inherit, listed so that it inherits nothing else.
  const HANDLE self = ::GetCurrentProcess();
  HANDLE given[3] = {opts.in, opts.out, opts.err};
  HANDLE copies[3] = {nullptr, nullptr, nullptr};
  std::vector<HANDLE> inherited;
  auto close_copies = [&] {
    for (HANDLE h : copies) {
      if (h != nullptr) ::CloseHandle(h);
    }
  };
  for (int i = 0; i < 3; ++i) {
    if (given[i] == nullptr || given[i] == INVALID_HANDLE_VALUE) continue;
    if (!::DuplicateHandle(self, given[i], self, &copies[i], 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      Error err = LastError();
      close_copies();
      return Error::Wrap("standard handle: ", err);
    }
    inherited.push_back(copies[i]);
  }

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto storage = std::make_unique<char[]>(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    Error err = LastError();
    close_copies();
    return err;
  }
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, void (*)(LPPROC_THREAD_ATTRIBUTE_LIST)> owned(
      list, &::DeleteProcThreadAttributeList);
  if (!inherited.empty() &&
      !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    Error err = LastError();
    close_copies();
    return err;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = copies[0];
  si.StartupInfo.hStdOutput = copies[1];
  si.StartupInfo.hStdError = copies[2];
  si.lpAttributeList = list;
  std::wstring program = Widen(args[0]);
  // As a command prompt does: a path without its extension is the program's .exe.
  if (!IsFile(program) && IsFile(program + L".exe")) program += L".exe";
  std::wstring line = CommandLine(args);
  const std::wstring cwd = Widen(opts.cwd);
  std::wstring env = opts.env;
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(
      program.c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | opts.flags,
      env.empty() ? nullptr : env.data(), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo,
      &pi);
  Error err = ok ? Error() : LastError();
  close_copies();
  if (!ok) return err;
  ::CloseHandle(pi.hThread);
  return Spawned{pi.hProcess, pi.dwProcessId};
}

}  // namespace base

#else

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#if defined(__linux__)
extern char** environ;
#elif defined(__APPLE__)
#include <crt_externs.h>
#endif

namespace base {

int OpenPipe(int (&fds)[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC);
#elif defined(__APPLE__)
  // macOS has no pipe2. A fork in another thread between pipe and fcntl could inherit the ends,
  // but this program starts its children only from its one event-loop thread.
  if (::pipe(fds) != 0) return -1;
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return -1;
    }
  }
  return 0;
#else
#error "OpenPipe: no close-on-exec pipe for this platform"
#endif
}

int InheritOnlyStandardStreams(posix_spawn_file_actions_t* fa, posix_spawnattr_t* attr,
                               std::initializer_list<int> closed) {
#if defined(__linux__)
  (void)attr;
  int rc = ::posix_spawn_file_actions_addclosefrom_np(fa, 3);
  for (int fd : closed) {
    if (rc == 0) rc = ::posix_spawn_file_actions_addclose(fa, fd);
  }
  return rc;
#elif defined(__APPLE__)
  // With POSIX_SPAWN_CLOEXEC_DEFAULT the child keeps only what a file action names (the targets
  // of dup2 and open among them), so a standard stream it takes over from us needs an action of
  // its own, and one it must start without needs none. Naming a descriptor that is closed here
  // fails the spawn; one marked close-on-exec would not have reached the child anyway.
  for (int fd = 0; fd <= 2; ++fd) {
    if (std::find(closed.begin(), closed.end(), fd) != closed.end()) continue;
    const int fd_flags = ::fcntl(fd, F_GETFD);
    if (fd_flags < 0 || (fd_flags & FD_CLOEXEC) != 0) continue;
    if (int rc = ::posix_spawn_file_actions_addinherit_np(fa, fd)) return rc;
  }
  short flags = 0;
  if (int rc = ::posix_spawnattr_getflags(attr, &flags)) return rc;
  return ::posix_spawnattr_setflags(attr, static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT));
#else
#error "InheritOnlyStandardStreams: no way to close inherited descriptors on this platform"
#endif
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

char** Environment() {
#if defined(__linux__)
  return environ;
#elif defined(__APPLE__)
  // A plain `environ` declaration links only into executables on macOS; _NSGetEnviron also works
  // from a library, which is what this code is compiled into.
  return *_NSGetEnviron();
#else
#error "Environment: no environment accessor for this platform"
#endif
}

}  // namespace base

#endif
