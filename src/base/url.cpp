/*
 * Prepares text for URLs, encoding a segment by a list of characters to keep and trimming without
 * a copy.
 */
#include "base/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>

namespace base {

std::string EscapeSegment(std::string_view s) {
  // "/" is not kept, so it cannot start another segment; "%" becomes %25, even in text already
  // encoded.
  static constexpr boost::urls::grammar::lut_chars kKeep =
      boost::urls::grammar::lut_chars(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") +
      boost::urls::grammar::lut_chars("-_.~$&+:=@");
  return boost::urls::encode(s, kKeep);
}

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace base
