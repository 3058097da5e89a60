#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include "base/sync.hpp"
#include "content.hpp"
#include "standins/propresenter_server.hpp"

namespace simulator {

// Prints `line` as the simulator's, on standard output.
void Print(const std::string& line);

// The three status items the bridge follows, in the order of propresenter::kFollowedItems.
enum Item { kSlide, kIndex, kLayers, kItems };

// What the simulated ProPresenter shows: one presentation, a current slide and the output's state.
// Each change goes to the server's status items, which send it on the update streams that follow
// it; nothing is sent while nothing changes.
class Simulator {
 public:
  // Shows the presentation `shown_uuid`, which `content` holds.
  Simulator(const boost::asio::any_io_executor& ex, standins::ProPresenterServer& server,
            Content content, const std::string& shown_uuid, bool loop);

  // Wakes the timer whenever someone moves by hand, so each slide gets its full time.
  base::Doorbell& moved() { return bell_; }
  const std::string& name() const { return pres_->name; }
  const Content& content() const { return content_; }
  bool stopped() const { return stopped_; }
  bool can_advance() const { return !stopped_ && (loop_ || After(at_).has_value()); }
  // Called once, when the simulator stops.
  std::function<void()> on_stop;

  void Start();
  // Moves to the next enabled slide; by hand, the last slide says so.
  void Next(bool by_timer);
  void Prev();
  void Blank();
  void Clear();
  void Show();
  void Stop();

  // The answer for `item` now.
  boost::json::value Value(Item item) const;

 private:
  std::optional<std::size_t> After(std::ptrdiff_t from) const;
  std::optional<std::size_t> Before(std::ptrdiff_t from) const;
  void Move(std::size_t to);
  void PrintShown();
  const SlideDef* Current() const { return cleared_ || at_ < 0 ? nullptr : slides_[at_]; }
  // Hands each item's answer to the server, which sends those that changed.
  void Publish();

  standins::ProPresenterServer& server_;
  base::Doorbell bell_;
  Content content_;
  const PresentationDef* pres_ = nullptr;
  std::size_t pres_index_ = 0;  // within its library
  std::vector<const SlideDef*> slides_;
  bool loop_;
  std::ptrdiff_t at_ = -1;
  bool blank_ = false;
  bool cleared_ = false;
  bool stopped_ = false;
};

// {"uuid": uuid, "name": name, "index": index}, as ProPresenter names things.
boost::json::object Ref(const std::string& uuid, const std::string& name, std::size_t index);

}  // namespace simulator
