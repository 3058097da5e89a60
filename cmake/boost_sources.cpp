// Boost.JSON and Boost.URL compiled into this program from their own sources, for standard
// libraries that the system's compiled Boost libraries were not built against (libc++ on Linux).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
