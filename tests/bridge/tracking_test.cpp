#include "bridge/tracking.hpp"

#include <gtest/gtest.h>

#include <variant>

#include <boost/asio/io_context.hpp>

#include "bridge/bridge.hpp"

namespace {

using propresenter::Current;

TEST(ToSlide, MakesTheRecord) {
  Current c{.live = true,
            .text = "Amazing grace",
            .notes = "@verse: John 3:16\n@link: x",
            .index = 4,
            .presentation = "Sunday",
            .presentation_uuid = "p-1"};
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  events::Slide s = bridge::ToSlide(c, at);
  // The first 8 bytes of SHA-256("Amazing grace").
  EXPECT_EQ(s.id, "h-b74ff4b057894f78");
  EXPECT_EQ(s.index, 4);
  EXPECT_EQ(s.text, "Amazing grace");
  EXPECT_EQ(s.presentation, "Sunday");
  EXPECT_EQ(s.extras, (events::Extras{{"verse", "John 3:16"}, {"link", "x"}}));
  EXPECT_EQ(s.at, at);
  EXPECT_EQ(s.lang, "");
  EXPECT_EQ(bridge::ToSlide(Current{.live = true}, at).id, "h-e3b0c44298fc1c14");
  c.uuid = "u-9";
  EXPECT_EQ(bridge::ToSlide(c, at).id, "u-9");
}

// Steps Decide through changes as onChange does, keeping the at-end flag and the slide last sent,
// and names each decision: "send <id>", "end" or "skip", with " @end" while on the end marker.
struct Tracker {
  explicit Tracker(bridge::Selection s) : sel(std::move(s)) {}

  std::vector<std::string> Feed(const std::vector<Current>& changes) {
    std::vector<std::string> out;
    for (const auto& c : changes) {
      bridge::Decision d = bridge::Decide(c, sel, at_end, current.get(), nullptr, kAt);
      at_end = d.at_end;
      std::string name = "skip";
      if (std::holds_alternative<bridge::Decision::End>(d.what)) {
        current.reset();
        name = "end";
      } else if (auto* send = std::get_if<bridge::Decision::Send>(&d.what)) {
        current = send->slide;
        name = "send " + current->id;
      }
      out.push_back(d.at_end ? name + " @end" : name);
    }
    return out;
  }

  static constexpr base::SysTime kAt{std::chrono::seconds(1'700'000'000)};
  bridge::Selection sel;
  bool at_end = false;
  std::shared_ptr<const events::Slide> current;
};

Current Live(std::string uuid, std::int64_t index, std::string pres = "p",
             std::string text = "words") {
  return Current{.live = true,
                 .uuid = std::move(uuid),
                 .text = std::move(text),
                 .index = index,
                 .presentation = "Sermon",
                 .presentation_uuid = std::move(pres)};
}

using Names = std::vector<std::string>;

TEST(Decide, NoSelectionSendsEveryLiveSlideOnce) {
  Tracker t({});
  Current off = Live("c", 3);
  off.live = false;
  EXPECT_EQ(
      t.Feed({Live("a", 1, "x"), Live("a", 1, "x"), Live("b", 2, "y"), Live("a", 1, "x"), off}),
      (Names{"send a", "skip", "send b", "send a", "skip"}));
}

TEST(Decide, SelectionAndEndMarker) {
  Tracker t({"p", 12});
  EXPECT_EQ(t.Feed({Live("other", 12, "q"), Live("s11", 11), Live("s12", 12), Live("s13", 13),
                    Live("s14", 14)}),
            (Names{"skip", "send s11", "send s12 @end", "end", "send s14"}));
  // Back to the marker and away again: the service can end more than once. Going blank or to
  // another presentation leaves the marker too.
  Current blank = Live("", 12);
  blank.live = false;
  EXPECT_EQ(t.Feed({Live("s12", 12), Live("s11", 11), Live("s12", 12), blank, Live("s12", 12),
                    Live("x", 12, "q")}),
            (Names{"send s12 @end", "end", "send s12 @end", "end", "send s12 @end", "end"}))
      << "the change that ends the service is not sent; the marker slide is sent again after";
  // The marker reported twice is a repeat, not an end.
  EXPECT_EQ(t.Feed({Live("s12", 12), Live("s12", 12)}), (Names{"send s12 @end", "skip @end"}));
}

TEST(Decide, EndMarkerWithoutPresentationAndNoMarker) {
  Tracker any({"", 5});
  EXPECT_EQ(any.Feed({Live("a", 5, "any"), Live("b", 6, "other")}), (Names{"send a @end", "end"}));
  Tracker no_marker({"p", -1});
  EXPECT_EQ(no_marker.Feed({Live("a", 0), Live("b", 1, "q"), Live("c", 2)}),
            (Names{"send a", "skip", "send c"}));
}

TEST(Decide, BlankSlidesAndTextIdentity) {
  Tracker t({"p", 7});
  Current blank = Live("", 7, "p", " \n\t ");
  Current tagged = blank;
  tagged.notes = "@blank:";
  const std::string same = bridge::ToSlide(Live("", 4, "p", "same"), {}).id;
  EXPECT_EQ(t.Feed({blank, Live("", 3, "p", "same"), Live("", 4, "p", "same"),
                    Live("", 5, "p", "same"), blank, Live("", 4, "p", "same"), tagged}),
            (Names{"skip @end", "end", "send " + same, "skip", "skip @end", "end",
                   "send " + bridge::ToSlide(tagged, {}).id + " @end"}))
      << "a blank end marker still arms the end; equal texts without uuid are one slide";
}

TEST(Decide, ASentSlideIsTheRecordStampedNow) {
  const Current c = Live("u1", 3, "p", "Amazing grace");
  bridge::Decision d = bridge::Decide(c, {}, false, nullptr, nullptr, Tracker::kAt);
  auto* send = std::get_if<bridge::Decision::Send>(&d.what);
  ASSERT_NE(send, nullptr);
  const events::Slide want = bridge::ToSlide(c, Tracker::kAt);
  EXPECT_EQ(send->slide->id, want.id);
  EXPECT_EQ(send->slide->index, want.index);
  EXPECT_EQ(send->slide->text, want.text);
  EXPECT_EQ(send->slide->presentation, want.presentation);
  EXPECT_EQ(send->slide->at, Tracker::kAt);
}

// onChange carries the decisions out: the log lines, the events, and the slide on screen.
TEST(OnChange, LogsAndReportsWhatItDecided) {
  boost::asio::io_context io;
  std::vector<std::string> seen;
  bridge::Config cfg;
  cfg.logf = [&](std::string_view l) { seen.push_back("log " + std::string(l)); };
  cfg.on_event = [&](const bridge::Event& e) {
    if (e.kind == bridge::EventKind::kSlide) {
      seen.push_back("slide " + e.slide->id);
    } else {
      EXPECT_EQ(e.kind, bridge::EventKind::kEnded);
      seen.push_back("ended");
    }
  };
  cfg.selection = [] { return bridge::Selection{"p", 9}; };
  bridge::Bridge b(io.get_executor(), cfg);
  b.onChange(Live("a", 9, "p", std::string(80, 'x') + "\n"));
  b.onChange(Live("a", 9, "p", std::string(80, 'x') + "\n"));
  b.onChange(Live("", 10, "p", " "));
  EXPECT_EQ(seen, (Names{"log slide #9 \"" + std::string(50, 'x') + "\"", "slide a",
                         "log end of service (moved past the end marker)", "ended"}))
      << "the text is cut to fifty characters; a repeat says nothing";
}

// The screen that ended the service is not sent when it is reported again, whatever the selection
// says by then; another screen is judged as usual, and after it the same one is no longer the end.
TEST(OnChange, TheScreenThatEndedTheServiceStaysTheEnd) {
  boost::asio::io_context io;
  std::vector<std::string> sent;
  bridge::Config cfg;
  cfg.logf = [](std::string_view) {};
  cfg.on_event = [&](const bridge::Event& e) {
    sent.push_back(e.kind == bridge::EventKind::kSlide ? e.slide->id : "ended");
  };
  bridge::Selection sel{"p", 9};
  cfg.selection = [&] { return sel; };
  bridge::Bridge b(io.get_executor(), cfg);
  const Current after = Live("s10", 10);
  b.onChange(Live("s9", 9));
  b.onChange(after);
  b.onChange(after);  // the stream to ProPresenter reconnected
  sel = {};
  b.onChange(after);  // under another selection
  b.onChange(Live("s11", 11));
  b.onChange(after);
  EXPECT_EQ(sent, (Names{"s9", "ended", "s11", "s10"}));
}

}  // namespace
