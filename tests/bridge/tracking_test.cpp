#include "bridge/tracking.hpp"

#include <gtest/gtest.h>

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

// Feeds changes to a run's tracker and records what it decided.
class Tracking : public ::testing::Test {
 protected:
  void Make(bridge::Selection sel) {
    bridge::Config cfg;
    cfg.logf = [this](std::string_view l) { seen.push_back("log " + std::string(l)); };
    cfg.on_event = [this](const bridge::Event& e) {
      if (e.kind == bridge::EventKind::kSlide) {
        seen.push_back("slide " + e.slide->id);
      } else {
        EXPECT_EQ(e.kind, bridge::EventKind::kEnded);
        seen.push_back("ended");
      }
    };
    cfg.selection = [this] { return selection; };
    selection = sel;
    b.emplace(io.get_executor(), cfg);
  }
  std::vector<std::string> Feed(const std::vector<Current>& changes) {
    seen.clear();
    for (const auto& c : changes) b->onChange(c);
    std::vector<std::string> out;
    for (const auto& s : seen) {
      if (!s.starts_with("log slide #")) out.push_back(s);
    }
    return out;
  }
  static Current Live(std::string uuid, std::int64_t index, std::string pres = "p",
                      std::string text = "words") {
    return Current{.live = true,
                   .uuid = std::move(uuid),
                   .text = std::move(text),
                   .index = index,
                   .presentation = "Sermon",
                   .presentation_uuid = std::move(pres)};
  }

  boost::asio::io_context io;
  bridge::Selection selection;
  std::optional<bridge::Bridge> b;
  std::vector<std::string> seen;
};

TEST_F(Tracking, NoSelectionSendsEveryLiveSlideOnce) {
  Make({});
  Current off = Live("c", 3);
  off.live = false;
  EXPECT_EQ(Feed({Live("a", 1, "x"), Live("a", 1, "x"), Live("b", 2, "y"), Live("a", 1, "x"), off}),
            (std::vector<std::string>{"slide a", "slide b", "slide a"}));
}

TEST_F(Tracking, SelectionAndEndMarker) {
  const std::string end = "log end of service (moved past the end marker)";
  Make({"p", 12});
  EXPECT_EQ(Feed({Live("other", 12, "q"), Live("s11", 11), Live("s12", 12), Live("s13", 13),
                  Live("s14", 14)}),
            (std::vector<std::string>{"slide s11", "slide s12", end, "ended", "slide s14"}));
  // Back to the marker and away again: the service can end more than once. Going blank or to
  // another presentation leaves the marker too.
  Current blank = Live("", 12);
  blank.live = false;
  EXPECT_EQ(Feed({Live("s12", 12), Live("s11", 11), Live("s12", 12), blank, Live("s12", 12),
                  Live("x", 12, "q")}),
            (std::vector<std::string>{"slide s12", end, "ended", "slide s12", end, "ended",
                                      "slide s12", end, "ended"}))
      << "the change that ends the service is not sent; the marker slide is sent again after";
  // The marker reported twice is a repeat, not an end.
  EXPECT_EQ(Feed({Live("s12", 12), Live("s12", 12)}), (std::vector<std::string>{"slide s12"}));
}

TEST_F(Tracking, EndMarkerWithoutPresentationAndNoMarker) {
  Make({"", 5});
  EXPECT_EQ(Feed({Live("a", 5, "any"), Live("b", 6, "other")}),
            (std::vector<std::string>{"slide a", "log end of service (moved past the end marker)",
                                      "ended"}));
  Make({"p", -1});
  EXPECT_EQ(Feed({Live("a", 0), Live("b", 1, "q"), Live("c", 2)}),
            (std::vector<std::string>{"slide a", "slide c"}));
}

TEST_F(Tracking, BlankSlidesAndTextIdentity) {
  Make({"p", 7});
  Current blank = Live("", 7, "p", " \n\t ");
  Current tagged = blank;
  tagged.notes = "@blank:";
  const std::string same = bridge::ToSlide(Live("", 4, "p", "same"), {}).id;
  EXPECT_EQ(
      Feed({blank, Live("", 3, "p", "same"), Live("", 4, "p", "same"), Live("", 5, "p", "same"),
            blank, Live("", 4, "p", "same"), tagged}),
      (std::vector<std::string>{"log end of service (moved past the end marker)", "ended",
                                "slide " + same, "log end of service (moved past the end marker)",
                                "ended", "slide " + bridge::ToSlide(tagged, {}).id}))
      << "a blank end marker still arms the end; equal texts without uuid are one slide";
}

TEST_F(Tracking, LogsTheTextCutToFiftyCharacters) {
  Make({});
  seen.clear();
  b->onChange(Live("a", 9, "p", std::string(80, 'x') + "\n"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "log slide #9 \"" + std::string(50, 'x') + "\"");
}

}  // namespace
