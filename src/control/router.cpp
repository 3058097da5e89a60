/*
 * Matches a request's method and path against patterns in the order they were added. Add and Find
 * cut paths with the same split, so segments line up by position; literals are compared as sent,
 * and only variable segments are decoded. The first pattern whose path and method both fit wins,
 * so the order of Add calls decides between overlapping patterns.
 */
#include "control/router.hpp"

#include <boost/url/pct_string_view.hpp>

namespace control {

namespace {

// Empty segments are kept: "/a/" gives "a" and "", and "/" gives one empty segment, so a trailing
// slash makes a different path.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::optional<std::string> decode(std::string_view segment) {
  auto pct = boost::urls::make_pct_string_view(segment);
  if (!pct) return std::nullopt;
  return pct->decode();
}

}  // namespace

int Router::Add(std::string_view pattern) {
  const auto space = pattern.find(' ');
  Route r{std::string(pattern.substr(0, space)), {}};
  for (std::string_view seg : split(pattern.substr(space + 1))) {
    r.segments.emplace_back(seg.starts_with('{') ? "{}" : std::string(seg));
  }
  routes_.push_back(std::move(r));
  return static_cast<int>(routes_.size()) - 1;
}

Router::Match Router::Find(std::string_view method, std::string_view target) const {
  const std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with('/')) return {};
  const std::vector<std::string_view> segs = split(path);
  Match m;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    if (r.segments.size() != segs.size()) continue;
    std::vector<std::string> vars;
    bool ok = true;
    for (std::size_t k = 0; k < segs.size() && ok; ++k) {
      if (r.segments[k] == "{}") {
        auto v = decode(segs[k]);
        // Bad percent-encoding or an empty value rejects this pattern only; the search goes on.
        ok = v && !v->empty();
        if (ok) vars.push_back(std::move(*v));
      } else {
        ok = r.segments[k] == segs[k];
      }
    }
    if (!ok) continue;
    if (r.method == method) {
      m.route = static_cast<int>(i);
      m.vars = std::move(vars);
      m.wrong_method = false;
      return m;
    }
    m.wrong_method = true;
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += r.method;
  }
  return m;
}

}  // namespace control
