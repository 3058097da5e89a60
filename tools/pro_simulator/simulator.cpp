#include "simulator.hpp"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/text.hpp"
#include "propresenter/items.hpp"

namespace simulator {

namespace json = boost::json;

void Print(const std::string& line) {
  std::cout << "pro-simulator: " << line << std::endl;
}

json::object Ref(const std::string& uuid, const std::string& name, std::size_t index) {
  json::object o;
  o["uuid"] = uuid;
  o["name"] = name;
  o["index"] = index;
  return o;
}

Simulator::Simulator(const boost::asio::any_io_executor& ex, standins::ProPresenterServer& server,
                     Content content, const std::string& shown_uuid, bool loop)
    : server_(server), bell_(ex), content_(std::move(content)), loop_(loop) {
  for (const auto& lib : content_.libraries) {
    for (std::size_t i = 0; i < lib.presentations.size(); ++i) {
      if (lib.presentations[i].uuid == shown_uuid) {
        pres_ = &lib.presentations[i];
        pres_index_ = i;
      }
    }
  }
  for (const auto& g : pres_->groups) {
    for (const auto& s : g.slides) slides_.push_back(&s);
  }
}

void Simulator::Start() {
  Move(*After(-1));
}

void Simulator::Next(bool by_timer) {
  auto to = After(at_);
  if (!to && loop_) to = After(-1);
  if (!to) {
    if (!by_timer) Print("already at the last slide");
    return;
  }
  Move(*to);
  if (!by_timer) bell_.Ring();
}

void Simulator::Prev() {
  auto to = Before(at_);
  if (!to) return Print("already at the first slide");
  Move(*to);
  bell_.Ring();
}

void Simulator::Blank() {
  blank_ = true;
  Print("output blank (slide layer off)");
  Publish();
  bell_.Ring();
}

void Simulator::Clear() {
  cleared_ = true;
  Print("slide cleared (no current slide)");
  Publish();
  bell_.Ring();
}

void Simulator::Show() {
  blank_ = cleared_ = false;
  PrintShown();
  Publish();
  bell_.Ring();
}

void Simulator::Stop() {
  if (stopped_) return;
  stopped_ = true;
  server_.Stop();
  Print("stopped");
  if (on_stop) on_stop();
}

std::optional<std::size_t> Simulator::After(std::ptrdiff_t from) const {
  for (std::size_t i = static_cast<std::size_t>(from + 1); i < slides_.size(); ++i) {
    if (slides_[i]->enabled) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> Simulator::Before(std::ptrdiff_t from) const {
  for (std::ptrdiff_t i = from - 1; i >= 0; --i) {
    if (slides_[static_cast<std::size_t>(i)]->enabled) return static_cast<std::size_t>(i);
  }
  return std::nullopt;
}

void Simulator::Move(std::size_t to) {
  at_ = static_cast<std::ptrdiff_t>(to);
  blank_ = cleared_ = false;
  PrintShown();
  Publish();
}

void Simulator::PrintShown() {
  std::string place = fmt::format("{}/{} in {}", at_ + 1, slides_.size(), base::Quote(pres_->name));
  // The demo waits for this mark.
  if (!After(at_)) place += ", the last slide";
  Print(fmt::format("showing #{} {} ({})", at_, base::QuoteN(slides_[at_]->text, 60), place));
}

json::value Simulator::Value(Item item) const {
  json::object o;
  switch (item) {
    case kSlide: {
      // A slide without text (a video cue, say) is no current slide to ProPresenter.
      const auto slide = [](const SlideDef* s) -> json::value {
        if (!s || s->text.empty()) return nullptr;
        json::object c;
        c["text"] = s->text;
        c["notes"] = s->notes;
        c["uuid"] = s->uuid;
        return c;
      };
      const auto next = After(at_);
      o["current"] = slide(Current());
      o["next"] = slide(Current() && next ? slides_[*next] : nullptr);
      break;
    }
    case kIndex: {
      if (at_ < 0) {
        o["presentation_index"] = nullptr;
        break;
      }
      json::object idx;
      idx["index"] = at_;
      idx["presentation_id"] = Ref(pres_->uuid, pres_->name, pres_index_);
      o["presentation_index"] = std::move(idx);
      break;
    }
    case kLayers:
      o["video_input"] = false;
      o["media"] = false;
      o["slide"] = !blank_;
      o["announcements"] = false;
      o["props"] = false;
      o["messages"] = false;
      o["audio"] = false;
      break;
    case kItems:
      break;
  }
  return o;
}

void Simulator::Publish() {
  for (int i = 0; i < kItems; ++i) {
    server_.SetItem(propresenter::kFollowedItems[i], json::serialize(Value(static_cast<Item>(i))));
  }
}

}  // namespace simulator
