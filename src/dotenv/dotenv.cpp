#include "dotenv/dotenv.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/text.hpp"

namespace dotenv {
namespace {

// The longest line read, counting its line end; a longer one ends the reading.
constexpr std::size_t kMaxLine = 65'536;

void Apply(std::string_view line) {
  const auto kv = ParseLine(line);
  if (!kv) return;
  const std::string k(kv->first);
  if (std::getenv(k.c_str()) != nullptr) return;
  // A key the environment refuses (setenv fails) is skipped.
#if defined(_WIN32)
  ::_putenv_s(k.c_str(), std::string(kv->second).c_str());
#else
  ::setenv(k.c_str(), std::string(kv->second).c_str(), /*overwrite=*/0);
#endif
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> ParseLine(std::string_view line) {
  // A carriage return before the line feed is white space, so trimming drops it too.
  line = base::TrimSpace(line);
  if (line.empty() || line[0] == '#') return std::nullopt;
  if (line.starts_with("export ")) line.remove_prefix(7);
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = base::TrimSpace(line.substr(0, eq));
  std::string_view value = base::TrimSpace(line.substr(eq + 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  if (key.empty() || value.empty()) return std::nullopt;
  // The environment holds C strings: a NUL byte cannot be stored, so such a line is refused.
  if (key.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{key, value};
}

bool Load(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return false;
  std::string line;
  char buf[16 * 1024];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    if (n == 0) break;  // end of file, or a read error that ends the reading the same way
    std::string_view chunk(buf, n);
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      const std::string_view part = chunk.substr(0, lf);
      // Only room for kMaxLine - 1 bytes is left once the line end is counted.
      if (line.size() + part.size() >= kMaxLine) return true;
      line.append(part);
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      Apply(line);
      line.clear();
    }
  }
  if (!line.empty()) Apply(line);
  return true;
}

}  // namespace dotenv
