#include "notes/notes.hpp"

#include <algorithm>
#include <string>

#include "base/text.hpp"

namespace notes {

bool allowed(std::string_view name) {
  return std::find(Tags.begin(), Tags.end(), name) != Tags.end();
}

events::Extras Extract(std::string_view notes) {
  events::Extras out;
  std::size_t pos = 0;
  while (pos < notes.size()) {
    // Any run of CR and LF is one separator, so CR LF, lone CR and blank lines all read alike.
    pos = notes.find_first_not_of("\r\n", pos);
    if (pos == std::string_view::npos) break;
    std::size_t end = notes.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = notes.size();
    std::string_view line = base::TrimSpace(notes.substr(pos, end - pos));
    pos = end;

    if (line.empty() || line.front() != '@') continue;
    line.remove_prefix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = base::ToLower(base::TrimSpace(line.substr(0, colon)));
    if (!allowed(name)) continue;
    std::string_view value = base::TrimSpace(line.substr(colon + 1));

    auto [it, inserted] = out.try_emplace(std::move(name), value);
    if (!inserted) {
      it->second += '\n';
      it->second += value;
    }
  }
  return out;
}

bool WouldSend(std::string_view text, const events::Extras& extras) {
  return !base::TrimSpace(text).empty() || !extras.empty();
}

}  // namespace notes
