#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace control {

// A method-and-path router over patterns such as "GET /v1/playlist/{id}": a {name} stands for
// one path segment, handed over percent-decoded.
class Router {
 public:
  struct Match {
    int route = -1;                 // index of the matched pattern, -1 when none
    std::vector<std::string> vars;  // the {name} segments, decoded
    bool wrong_method = false;      // the path is known under other methods
    std::string allow;              // those methods, for an Allow header
  };

  // Adds a pattern; returns its index.
  int Add(std::string_view pattern);
  // Matches `method` and the still-encoded path of `target` (any query is ignored).
  Match Find(std::string_view method, std::string_view target) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{}" for a variable
  };
  std::vector<Route> routes_;
};

}  // namespace control
