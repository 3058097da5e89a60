/*
 * Pins down the JSON list of items a subscription asks for, and the smaller list AfterRefusal
 * gives when ProPresenter turns one down. A table feeds it the items asked, the HTTP status and
 * the response body, and compares what to ask next and what was dropped. In each 4xx row the next
 * list is shorter than the one asked or there is none, so asking again after each refusal must
 * come to an end.
 */
#include "propresenter/items.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using propresenter::Items;
using propresenter::kHeartbeatItem;
using propresenter::kIndexItem;
using propresenter::kLayersItem;
using propresenter::kSlideItem;

TEST(Subscription, BodiesListTheItemsCompactly) {
  EXPECT_EQ(propresenter::UpdatesBody(propresenter::kSubscribedItems),
            R"(["status/slide","presentation/slide_index","status/layers","timer/system_time"])");
  // The names take 12 + 24 + 13 bytes, the six quotes, two commas and two brackets 10 more: 59,
  // with no room for a space.
  EXPECT_EQ(propresenter::UpdatesBody({kSlideItem, kIndexItem, kLayersItem}).size(), 59u);
}

// The shape of ProPresenter's refusal is documented nowhere: every 4xx drops the heartbeat, and
// whatever else a JSON body names.
TEST(Subscription, ARefusalLeavesOutWhatProPresenterDoesNotKnow) {
  const Items all = propresenter::kSubscribedItems;
  const Items three = {kSlideItem, kIndexItem, kLayersItem};
  const Items slide = {kSlideItem};
  struct Row {
    Items asked;
    int status;
    std::string body;
    std::optional<Items> next;  // nullopt: an error
    Items dropped;
  };
  // The expected dropped items stand in the order asked, not the body's: a body naming
  // timer/system_time before status/layers still gives layers first. kSlideItem is kept even when
  // the body names it, unless it was asked alone, which is an error. Statuses 500 and 302 are
  // errors whatever the body says.
  const Row rows[] = {
      {all, 400, R"(["timer/system_time"])", three, {kHeartbeatItem}},
      {all, 400, R"(["URL: timer/system_time. Error: 404 Not Found"])", three, {kHeartbeatItem}},
      {all, 400, "Bad Request", three, {kHeartbeatItem}},
      {all,
       400,
       R"({"error":"unknown","items":{"/v1/timer/system_time":404}})",
       three,
       {kHeartbeatItem}},
      {all, 400, "", three, {kHeartbeatItem}},
      {all, 404, "Not Found", three, {kHeartbeatItem}},
      {all, 404, R"(["URL: timer/system_time. Error: 404 Not Found"])", three, {kHeartbeatItem}},
      {all,
       400,
       R"(["timer/system_time","status/layers"])",
       Items{kSlideItem, kIndexItem},
       {kLayersItem, kHeartbeatItem}},
      {all,
       422,
       R"({"messages":["URL: v1/presentation/slide_index. Error: unknown"]})",
       Items{kSlideItem, kLayersItem},
       {kIndexItem, kHeartbeatItem}},
      // Only whole names count.
      {all,
       400,
       R"(["status/layers_all","xstatus/layers","status/layers/1"])",
       three,
       {kHeartbeatItem}},
      {all, 500, R"(["timer/system_time"])", std::nullopt, {}},
      {all, 302, "", std::nullopt, {}},
      {three, 400, R"(["status/layers"])", Items{kSlideItem, kIndexItem}, {kLayersItem}},
      // A refusal that names nothing known leaves the smallest subscription.
      {three, 400, "Bad Request", slide, {kIndexItem, kLayersItem}},
      {three, 404, R"(["status/slide"])", slide, {kIndexItem, kLayersItem}},
      {Items{kSlideItem, kHeartbeatItem}, 400, R"(["status/slide"])", slide, {kHeartbeatItem}},
      {slide, 400, R"(["status/slide"])", std::nullopt, {}},
      {slide, 400, "Bad Request", std::nullopt, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(propresenter::UpdatesBody(r.asked) + " " + std::to_string(r.status) + " " +
                 r.body);
    const auto got = propresenter::AfterRefusal(r.asked, r.status, r.body);
    ASSERT_EQ(got.has_value(), r.next.has_value());
    // A row that expects an error has nothing further to compare.
    if (!got) continue;
    EXPECT_EQ(got->next, *r.next);
    EXPECT_EQ(got->dropped, r.dropped);
  }
}

}  // namespace
