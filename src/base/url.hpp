#pragma once

#include <string>
#include <string_view>

namespace base {

// `s` percent-encoded as one URL path segment: letters, digits and -_.~$&+:=@ stay, every other
// byte becomes %XX with upper-case hex digits.
std::string EscapeSegment(std::string_view s);

// `s` without any trailing "/".
std::string_view TrimTrailingSlashes(std::string_view s);

}  // namespace base
