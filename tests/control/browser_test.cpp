// Browsing ProPresenter and reading the listener statistics, against the loopback stand-ins.

#include "control/browser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/wire_json.hpp"
#include "standins/notes_server.hpp"
#include "standins/propresenter_server.hpp"
#include "support/run_until.hpp"

namespace {

namespace asio = boost::asio;
using control::Settings;

class BrowserTest : public ::testing::Test {
 protected:
  // Complete settings except for the token, which ListenersComeFromTheNotesServer relies on to see
  // a request without authorization.
  Settings Good() {
    Settings s;
    s.pro_url = pro.url();
    s.server_url = notes.url();
    s.church = "grace";
    return s;
  }
  // Runs io until the coroutine has its result, so the tests read as plain sequential code.
  template <class T>
  T Await(asio::awaitable<T> a) {
    return support::Await(io, std::move(a));
  }

  asio::io_context io;
  standins::ProPresenterServer pro{io.get_executor()};
  standins::NotesServer notes{io.get_executor()};
};

TEST_F(BrowserTest, BrowsesLibrariesAndPresentations) {
  pro.Set("/v1/libraries", 200,
          R"([{"uuid":"L 1","name":"Sermons"},{"uuid":"L2","name":"Songs"}])");
  // The ids "L 1" and "a/b" contain characters that must be encoded in a path, so these answers
  // are found only under L%201 and a%2Fb.
  pro.Set("/v1/library/L%201", 200, R"({"items":[{"uuid":"a/b","name":"Grace"}]})");
  // A null item list must count as empty and still leave the library in the result.
  pro.Set("/v1/library/L2", 200, R"({"items":null})");
  pro.Set("/v1/presentation/a%2Fb", 200, R"({"presentation":{"id":{"uuid":"a/b","name":"Grace"},
    "groups":[{"name":"Intro","slides":[{"enabled":true,"notes":"","text":"One"},
                                        {"enabled":false,"notes":"","text":"Two"},
                                        {"enabled":true,"notes":"","text":"  \n"}]},
              {"name":"Close","slides":[{"enabled":true,"notes":"@blank:","text":" "},
                                        {"enabled":true,"notes":"@verse: Eph 2:8","text":"Four"}]}]}})");
  const control::Browser b(Good());
  auto libs = Await(b.Libraries(base::Context()));
  ASSERT_TRUE(libs) << libs.error().message();
  EXPECT_EQ(base::WireJSON(control::ToJSON(*libs)),
            R"([{"uuid":"L 1","name":"Sermons","presentations":[{"uuid":"a/b","name":"Grace"}]},)"
            R"({"uuid":"L2","name":"Songs","presentations":[]}])");
  auto p = Await(b.Preview(base::Context(), "a/b"));
  ASSERT_TRUE(p) << p.error().message();
  // The index runs on across groups, from 0 to 4. Slide 2 has only white space and no note, so
  // sent is false. Slide 3 is just as blank, but its "@blank:" note gives it an extra and makes
  // sent true. Being disabled does not change sent, as slide 1 shows.
  EXPECT_EQ(
      base::WireJSON(control::ToJSON(*p)),
      R"({"uuid":"a/b","name":"Grace","slides":[)"
      R"({"index":0,"text":"One","extras":{},"enabled":true,"group":"Intro","sent":true},)"
      R"({"index":1,"text":"Two","extras":{},"enabled":false,"group":"Intro","sent":true},)"
      R"({"index":2,"text":"  \n","extras":{},"enabled":true,"group":"Intro","sent":false},)"
      R"({"index":3,"text":" ","extras":{"blank":""},"enabled":true,"group":"Close","sent":true},)"
      R"({"index":4,"text":"Four","extras":{"verse":"Eph 2:8"},"enabled":true,"group":"Close","sent":true}]})");

  // A null list must come out as an empty array, not as null or an error.
  pro.Set("/v1/libraries", 200, "null");
  libs = Await(b.Libraries(base::Context()));
  ASSERT_TRUE(libs);
  EXPECT_EQ(base::WireJSON(control::ToJSON(*libs)), "[]");
}

TEST_F(BrowserTest, BrowsingFailures) {
  pro.Set("/v1/libraries", 200,
          R"([{"uuid":"1"},{"uuid":"2"},{"uuid":"3"},{"uuid":"4"},{"uuid":"5"}])");
  // Every library but the third answers, so one failure has to fail the whole listing, and the
  // message has to name the library that caused it.
  for (const char* id : {"1", "2", "4", "5"}) pro.Set(std::string("/v1/library/") + id, 200, "{}");
  pro.Set("/v1/library/3", 500, "");
  const control::Browser b(Good());
  EXPECT_EQ(Await(b.Libraries(base::Context())).error().message(),
            "ProPresenter answered HTTP 500 for /v1/library/3");
  EXPECT_EQ(Await(b.Preview(base::Context(), "x y")).error().message(),
            "ProPresenter answered HTTP 404 for /v1/presentation/x%20y");
  // This is valid JSON with a string where an array belongs. The message must give the path of the
  // field.
  pro.Set("/v1/presentation/bad", 200, R"({"presentation":{"groups":"no"}})");
  EXPECT_EQ(Await(b.Preview(base::Context(), "bad")).error().message(),
            "unexpected presentation response: cannot decode string into presentation.groups of "
            "type array");
  // Only the start is compared, which leaves the parser's own wording free.
  pro.Set("/v1/libraries", 200, "{");
  EXPECT_TRUE(Await(b.Libraries(base::Context()))
                  .error()
                  .message()
                  .starts_with("unexpected libraries response: "));

  // Nothing listens on this port, so the failure comes without an HTTP status and must be reported
  // as advice to the user.
  const control::Browser gone(Settings{.pro_url = "http://127.0.0.1:9"});
  EXPECT_EQ(Await(gone.proGet(base::Context(), "/v1/playlists")).error().message(),
            "ProPresenter is not answering: check that it is open and its Network port is on");
  const control::Browser unset(Settings{});
  // The count must not change: an empty address is refused before any request goes out.
  const std::size_t before = pro.requests().size();
  EXPECT_EQ(Await(unset.Libraries(base::Context())).error().message(),
            "set the ProPresenter address first");
  EXPECT_EQ(pro.requests().size(), before);
}

TEST_F(BrowserTest, ListenersComeFromTheNotesServer) {
  notes.SetStats(200, R"({"listeners":3})");
  Settings s = Good();
  // The path in the address is kept, and its trailing slash must not be doubled in the target
  // checked below.
  s.server_url = notes.url() + "/base/";
  s.church = "north-hill";
  {
    const control::Browser b(s);  // taken as given, trailing slash included
    auto body = Await(b.Listeners(base::Context()));
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, R"({"listeners":3})");
    EXPECT_EQ(notes.connections().back()->target, "/base/api/v1/bridge/north-hill/stats");
    // Without a token the header must be missing altogether, not sent empty.
    EXPECT_FALSE(notes.connections().back()->header("authorization").has_value());
  }
  s.token = "tok";
  const control::Browser b(s);
  ASSERT_TRUE(Await(b.Listeners(base::Context())));
  EXPECT_EQ(notes.connections().back()->header("authorization"), "Bearer tok");
  // A 401 gets a message of its own about the token; the 503 after it is reported by number.
  notes.SetStats(401, "");
  EXPECT_EQ(Await(b.Listeners(base::Context())).error().message(),
            "the server rejected the bridge token");
  notes.SetStats(503, "");
  EXPECT_EQ(Await(b.Listeners(base::Context())).error().message(), "the server answered HTTP 503");
  const control::Browser gone(Settings{.server_url = "wss://127.0.0.1:9", .church = "grace"});
  EXPECT_EQ(Await(gone.Listeners(base::Context())).error().message(),
            "the server is not answering");
  // A church code alone is not enough: the server address is required as well.
  const control::Browser unset(Settings{.church = "grace"});
  EXPECT_EQ(Await(unset.Listeners(base::Context())).error().message(),
            "set the server address and church code first");
}

}  // namespace
