#pragma once

#include <cerrno>
#include <string>

#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace support {

// The system's own words for a file that is not there, as the program reports it: Windows and
// wine word it differently.
inline std::string FileNotFoundText() {
#if defined(_WIN32)
  const int code = 2;  // ERROR_FILE_NOT_FOUND
#else
  const int code = ENOENT;
#endif
  return base::FromCode({code, boost::system::system_category()}).message();
}

}  // namespace support
