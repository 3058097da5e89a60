// The ProPresenter simulator as a rehearsal runs it: the built program, its content file, its
// HTTP answers and the commands on its standard input.

#include <signal.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "base/context.hpp"
#include "net/http.hpp"
#include "standins/process.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using standins::Child;
using standins::ChildOptions;

const std::string kSimulator = std::string(BRIDGE_TOOLS_DIR) + "/pro-simulator";
const std::string kSermon = std::string(BRIDGE_SOURCE_DIR) + "/demo/sermon.json";
// The presentation that the simulator shows after its start; the tests find it in the playlist and
// then fetch it by this uuid.
constexpr const char* kLivingWater = "A3F1C9D2-6E4B-4C8A-B7D5-2E9F0A1B3C4D";

// Each test drives a simulator process of its own: Start launches it and learns its address,
// commands go in through its standard input, and answers come back over HTTP or as lines of its
// output. Everything runs on one event loop that turns only inside the waiting helpers, so nothing
// is received between two calls.
class ProSimulator : public ::testing::Test {
 protected:
  // Starts the simulator on a free port with `args` and waits until it listens.
  void Start(std::vector<std::string> args) {
    ChildOptions o;
    // Port 0 lets the system pick a free port, so tests can run side by side; the real number is
    // read from the output below.
    o.argv = {kSimulator, "--port", "0", "--file", kSermon};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_mode = standins::StdinMode::kPipe;
    // Replaces the simulator of an earlier Start, so one test can go through several in turn, each
    // with its own options.
    sim.emplace(io, o);
    const std::regex listening(R"(listening on (http://127\.0\.0\.1:\d+))");
    std::smatch m;
    // A failed assertion leaves only this method, which is why the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(support::RunUntil(io, [&] { return std::regex_search(sim->out(), m, listening); }))
        << sim->out() << sim->err();
    // The match holds positions in the simulator's output, not text, so the address is copied
    // before the loop runs again and more output can arrive.
    base_url = m[1];
  }
  net::GetResult Get(const std::string& path) {
    // Stays empty until the answer is in, which is what the wait below looks at; a request that
    // fails also fills it, with its error inside.
    std::optional<net::GetResult> r;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const net::Headers none;
          r = co_await net::Get(ctx, base_url + path, none, 1 << 20);
        },
        asio::detached);
    EXPECT_TRUE(support::RunUntil(io, [&] { return r.has_value(); }));
    return r.value_or(net::GetResult{});
  }
  void Send(const std::string& line) {
    // The line must bring its own newline. A partial write fails the test, since the simulator
    // would see half a command.
    ASSERT_EQ(::write(sim->stdin_fd(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
  }
  bool WaitOut(const std::string& text) {
    // Searches all output since the start, so text that was printed before is found at once. To
    // wait for something new, `text` must not have occurred yet.
    return support::RunUntil(io, [&] { return sim->out().find(text) != std::string::npos; });
  }
  // Subscribes to `items` (a JSON array) and returns the answer.
  net::StreamedResponse Subscribe(const std::string& items) {
    const net::Headers json_type = {{"Content-Type", "application/json"}};
    auto res =
        support::Await(io, net::PostStream(ctx, base_url + "/v1/status/updates", json_type, items));
    EXPECT_TRUE(res) << res.error().message();
    return res ? std::move(*res) : net::StreamedResponse{};
  }
  // Reads `stream` on until `records` holds `n` records.
  bool ReadRecords(stream::ByteStream& stream, std::vector<std::string>& records, std::size_t n) {
    auto done = std::make_shared<bool>(false);
    auto pending = std::make_shared<std::string>();
    asio::co_spawn(
        io,
        [&, done, pending]() -> asio::awaitable<void> {
          std::uint8_t buf[4096];
          while (records.size() < n) {
            auto got = co_await stream.ReadSome(ctx, buf);
            if (!got) break;
            // A read may end in the middle of a record or bring several. After `a\r\nb` the record
            // `a` is stored and `b` waits here for its line end. As all complete records are taken
            // out, `records` can end up with more than `n`.
            pending->append(reinterpret_cast<const char*>(buf), *got);
            for (auto at = pending->find("\r\n"); at != std::string::npos;
                 at = pending->find("\r\n")) {
              records.push_back(pending->substr(0, at));
              pending->erase(0, at + 2);
            }
          }
          *done = true;
        },
        asio::detached);
    return support::RunUntil(io, [&] { return *done; });
  }

  // Declared before the simulator and therefore destroyed after it: the child process object must
  // not outlive the loop it was started on.
  asio::io_context io;
  const base::Context ctx;
  std::optional<Child> sim;
  std::string base_url;
};

// The start of a record: {"url":"…"
std::string UrlOf(const std::string& record) {
  // Leaves the object unclosed, so expected values are written without the last brace. A record
  // without data comes back whole.
  return record.substr(0, record.find(",\"data\""));
}

TEST_F(ProSimulator, AnswersTheBrowsingCallsFromItsFile) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  struct Row {
    std::string path;
    int status;
    std::string body;
  };
  // Bodies are compared as text, so the order of the members counts too. A library is found by its
  // uuid or its name, with the same answer, and `%2F` keeps a slash inside one path segment.
  const Row rows[] = {
      {"/v1/libraries", 200,
       R"([{"uuid":"5C7E2A10-3B4D-4E8F-9A61-0D2B7C4E1F01","name":"Sermons","index":0},)"
       R"({"uuid":"8D2B4F6A-1C3E-4A5B-8C7D-9E0F1A2B3C4E","name":"Songs","index":1}])"},
      {"/v1/library/8D2B4F6A-1C3E-4A5B-8C7D-9E0F1A2B3C4E", 200,
       R"({"update_type":"all","items":[{"uuid":"E6B8D0F2-4A6C-4E8A-9C1E-3A5C7E9B1D2F",)"
       R"("name":"Amazing Grace","index":0}]})"},
      {"/v1/library/Songs", 200,
       R"({"update_type":"all","items":[{"uuid":"E6B8D0F2-4A6C-4E8A-9C1E-3A5C7E9B1D2F",)"
       R"("name":"Amazing Grace","index":0}]})"},
      {"/v1/playlists", 200,
       R"([{"id":{"uuid":"F1E2D3C4-B5A6-4978-8A9B-0C1D2E3F4A5B","name":"Sunday Service",)"
       R"("index":0},"field_type":"playlist","children":null}])"},
      {"/v1/presentation/nobody%2Fknows", 404, "no such presentation"},
      {"/v1/library/nope", 404, "no such library"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    const auto got = Get(r.path);
    EXPECT_EQ(got.status, r.status) << got.err.message();
    EXPECT_EQ(got.body, r.body);
  }

  const auto list = Get("/v1/playlist/Sunday%20Service");
  ASSERT_EQ(list.status, 200) << list.err.message();
  // Parsed rather than compared as text, so only the members named below are pinned down.
  const json::value items = json::parse(list.body).at("items");
  ASSERT_EQ(items.as_array().size(), 2u);
  EXPECT_EQ(items.at(1).at("presentation_info").at("presentation_uuid"), kLivingWater);

  const auto pres = Get(std::string("/v1/presentation/") + kLivingWater);
  ASSERT_EQ(pres.status, 200) << pres.err.message();
  const json::value p = json::parse(pres.body).at("presentation");
  EXPECT_EQ(p.at("id").at("name"), "Living Water");
  const json::array& groups = p.at("groups").as_array();
  // Stops the test before the groups are indexed, should one be missing.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[1].at("name"), "Sermon");
  const json::value& offering = groups[1].at("slides").at(4);
  EXPECT_EQ(offering.at("text"), "Offering");
  EXPECT_EQ(offering.at("enabled"), false);
  EXPECT_EQ(groups[0].at("slides").at(0).at("notes"),
            "Welcome everyone, then read the passage.\n@verse: John 4:10");

  Send("quit\n");
  ASSERT_TRUE(sim->Wait());
  EXPECT_EQ(sim->exit_code(), 0) << sim->err();
}

TEST_F(ProSimulator, StatusFollowsTheCommandsOnItsInput) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  // Only the start of the answer is fixed; the next slide follows it. The uuid of slide 0 is that
  // of its presentation with `-0` added.
  const std::string first =
      R"({"current":{"text":"Living Water\nJohn 4:1-15","notes":"Welcome everyone, then read )"
      R"(the passage.\n@verse: John 4:10","uuid":"A3F1C9D2-6E4B-4C8A-B7D5-2E9F0A1B3C4D-0"},)";
  EXPECT_TRUE(Get("/v1/status/slide").body.starts_with(first));

  // The disabled slide #6 is passed over; the last one says so and goes no further.
  for (int i = 0; i < 8; ++i) Send("next\n");
  // Starting at #0, seven commands show #1 to #5, #7 and #8, and the eighth finds nothing further.
  // The number after `#` counts from zero, the 9/9 from one.
  ASSERT_TRUE(
      WaitOut("pro-simulator: showing #8 \"Go in peace\" (9/9 in \"Living Water\", the "
              "last slide)\n"));
  ASSERT_TRUE(WaitOut("pro-simulator: already at the last slide\n"));
  // Means something only now: the output already reaches past the point where #6 would have been
  // shown.
  EXPECT_EQ(sim->out().find("showing #6 "), std::string::npos);
  EXPECT_EQ(Get("/v1/presentation/slide_index").body,
            R"({"presentation_index":{"index":8,"presentation_id":{"uuid":")" +
                std::string(kLivingWater) + R"(","name":"Living Water","index":0}}})");

  Send("blank\n");
  // Commands and requests travel separately, so the printed line is awaited first; without it the
  // GET could be answered before the command took effect.
  ASSERT_TRUE(WaitOut("output blank"));
  EXPECT_NE(Get("/v1/status/layers").body.find(R"("slide":false)"), std::string::npos);
  Send("clear\n");
  ASSERT_TRUE(WaitOut("slide cleared"));
  EXPECT_EQ(Get("/v1/status/slide").body, R"({"current":null,"next":null})");
  Send("show\n");
  // The line about #8 was already printed by the `next` commands. Joining it to the line of
  // `clear` makes the search wait for the one that `show` prints.
  ASSERT_TRUE(WaitOut("slide cleared (no current slide)\npro-simulator: showing #8 "));
  EXPECT_NE(Get("/v1/status/layers").body.find(R"("slide":true)"), std::string::npos);

  sim->Signal(SIGINT);
  ASSERT_TRUE(sim->Wait());
  EXPECT_EQ(sim->exit_code(), 0) << sim->err();
  // The farewell has to be the very last output, after a signal as orderly a stop as after `quit`.
  EXPECT_TRUE(sim->out().ends_with("pro-simulator: stopped\n")) << sim->out();
}

// ProPresenter's stream says nothing while the screen stays the same, but for the heartbeat of
// those who ask for it.
TEST_F(ProSimulator, TheStreamCarriesChangesAndTheHeartbeat) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  // An item may be written with or without `/v1/`, and its records carry the spelling used here.
  auto res = Subscribe(R"(["/v1/status/slide","presentation/slide_index","timer/system_time"])");
  ASSERT_EQ(res.status, 200);
  std::vector<std::string> records;
  ASSERT_TRUE(ReadRecords(*res.body, records, 2));
  const std::regex beat(R"(\{"url":"timer/system_time","data":\d{10}\})");
  // Nothing has changed yet, so the first records must all be heartbeats: the stream does not open
  // with the current state.
  for (const auto& r : records) EXPECT_TRUE(std::regex_match(r, beat)) << r;

  // The blank slide #3 has no text: no current slide, as on a video cue.
  for (int i = 0; i < 3; ++i) Send("next\n");
  ASSERT_TRUE(WaitOut("pro-simulator: showing #3 "));
  ASSERT_TRUE(ReadRecords(*res.body, records, records.size() + 6));
  std::vector<std::string> changes;
  for (const auto& r : records) {
    if (!std::regex_match(r, beat)) changes.push_back(UrlOf(r));
  }
  const std::string slide = R"({"url":"/v1/status/slide")";
  const std::string index = R"({"url":"presentation/slide_index")";
  // Three moves make three pairs, each with the slide before its index. Heartbeats can fall
  // anywhere in between, so they were filtered out first.
  EXPECT_EQ(changes, (std::vector<std::string>{slide, index, slide, index, slide, index}));
  // A blank slide still has a successor, unlike a cleared one, after which `next` is null as well.
  EXPECT_TRUE(Get("/v1/status/slide").body.starts_with(R"({"current":null,"next":{"text":"2.)"));
  (void)res.body->Close();

  Send("quit\n");
  ASSERT_TRUE(sim->Wait());
}

// As users report of some versions: changes left off the stream while the GETs stay right, an
// index that comes after its slide, a heartbeat refused in other words.
TEST_F(ProSimulator, AForgetfulProPresenter) {
  const std::string beat_url = R"({"url":"timer/system_time")";
  const std::string slide = R"({"url":"status/slide")";
  const std::string index = R"({"url":"presentation/slide_index")";
  {
    SCOPED_TRACE("every change missed");
    ASSERT_NO_FATAL_FAILURE(Start({"--miss-updates", "1"}));
    auto res = Subscribe(R"(["status/slide","presentation/slide_index","timer/system_time"])");
    ASSERT_EQ(res.status, 200);
    Send("next\nnext\n");
    // Both moves are over before reading starts, so the changes have had their chance to appear on
    // the stream.
    ASSERT_TRUE(WaitOut("pro-simulator: showing #2 "));
    std::vector<std::string> records;
    ASSERT_TRUE(ReadRecords(*res.body, records, 2));
    for (const auto& r : records) EXPECT_EQ(UrlOf(r), beat_url);
    // The simulator did move: a plain GET knows about index 2 although the stream never told.
    EXPECT_NE(Get("/v1/presentation/slide_index").body.find(R"("index":2,)"), std::string::npos);
    (void)res.body->Close();
    Send("quit\n");
    ASSERT_TRUE(sim->Wait());
  }
  {
    SCOPED_TRACE("a late index");
    ASSERT_NO_FATAL_FAILURE(Start({"--late-index", "300ms"}));
    auto res = Subscribe(R"(["status/slide","presentation/slide_index"])");
    ASSERT_EQ(res.status, 200);
    Send("next\nnext\n");
    std::vector<std::string> records;
    ASSERT_TRUE(ReadRecords(*res.body, records, 4));
    std::vector<std::string> urls;
    for (const auto& r : records) urls.push_back(UrlOf(r));
    // Both moves go out in one write and each index is held back by 300 ms, so the second slide
    // overtakes the first index. Without a heartbeat in the subscription, the four records are
    // exactly these changes.
    EXPECT_EQ(urls, (std::vector<std::string>{slide, slide, index, index}));
    (void)res.body->Close();
    Send("quit\n");
    ASSERT_TRUE(sim->Wait());
  }
  {
    SCOPED_TRACE("a refusal in other words");
    ASSERT_NO_FATAL_FAILURE(Start({"--refuse-heartbeat", "404:Not Found"}));
    auto res = Subscribe(R"(["status/slide","timer/system_time"])");
    EXPECT_EQ(res.status, 404);
    // The same simulator accepts a subscription that leaves the heartbeat out, so the refusal
    // concerns that item and not the stream.
    EXPECT_EQ(Subscribe(R"(["status/slide"])").status, 200);
    Send("quit\n");
    ASSERT_TRUE(sim->Wait());
    EXPECT_EQ(sim->exit_code(), 0) << sim->err();
  }
}

TEST_F(ProSimulator, AnOlderProPresenterRefusesTheHeartbeat) {
  ASSERT_NO_FATAL_FAILURE(Start({"--no-heartbeat"}));
  // Posts directly because this call sends no content type, which Subscribe adds.
  auto res = support::Await(
      io, net::PostStream(ctx, base_url + "/v1/status/updates", {},
                          R"(["status/slide","timer/system_time","/v1/timer/system_time"])"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 400);
  auto body = std::make_shared<std::string>();
  asio::co_spawn(
      io,
      [&, body]() -> asio::awaitable<void> {
        std::uint8_t buf[512];
        for (;;) {
          auto got = co_await res->body->ReadSome(ctx, buf);
          if (!got) co_return;
          body->append(reinterpret_cast<const char*>(buf), *got);
        }
      },
      asio::detached);
  // Waits for the full text, however many reads it takes. The answer lists just the refused items,
  // in the spelling they were asked for; `status/slide` is not among them.
  EXPECT_TRUE(support::RunUntil(io, [&] {
    return *body == R"(["timer/system_time","/v1/timer/system_time"])";
  })) << *body;
  const auto version = json::parse(Get("/version").body);
  for (const char* key : {"name", "platform", "os_version", "host_description", "api_version"}) {
    EXPECT_TRUE(version.at(key).is_string()) << key;
  }
  Send("quit\n");
  ASSERT_TRUE(sim->Wait());
}

// Each row is a content file with one mistake and the message it must cause. The simulator has to
// give up by itself with exit code 1, before any command or request.
TEST(ProSimulatorContent, BadFilesAreRefusedWithWhereTheProblemIs) {
  support::TempDir dir;
  struct Row {
    std::string content;
    std::string error;
  };
  // Left open inside the list of presentations; a row adds its entries and then closes the list,
  // the library, the libraries and the file with `]}]}`.
  const std::string lib = R"({"uuid":"L","name":"Lib","presentations":[)";
  // One library holding the presentation "P".
  const std::string one = R"({"libraries":[)" + lib + R"({"uuid":"P","name":"A"}]}])";
  // Paths in the messages count list entries from zero. A library may lack its list of
  // presentations, so that row fails only because no library holds one. Playlists refer to
  // presentations by strings, which must match something in a library.
  const Row rows[] = {
      {"[]", "the file must be an object"},
      {"{}", "libraries is missing"},
      {R"({"libraries":{}})", "cannot decode object into libraries of type array"},
      {R"({"libraries":[7]})", "cannot decode number into libraries[0] of type object"},
      {R"({"libraries":[{"name":"Lib"}]})", "libraries[0].uuid is missing"},
      {R"({"libraries":[{"uuid":1,"name":"Lib"}]})",
       "cannot decode number into libraries[0].uuid of type string"},
      {R"({"libraries":[)" + lib +
           R"({"uuid":"P","name":"P","groups":[{"slides":[{"enabled":"no"}]}]}]}]})",
       "cannot decode string into libraries[0].presentations[0].groups[0].slides[0].enabled of "
       "type boolean"},
      {R"({"libraries":[)" + lib + R"({"uuid":"P","name":"A"},{"uuid":"P","name":"B"}]}]})",
       "presentation uuid \"P\" is used twice"},
      {R"({"libraries":[{"uuid":"L","name":"Lib"}]})", "no presentation in any library"},
      {one + R"(,"playlists":[{"uuid":"S","name":"Sunday","presentations":[3]}]})",
       "cannot decode number into playlists[0].presentations[0] of type string"},
      {one + R"(,"playlists":[{"uuid":"S","name":"Sunday","presentations":["Q"]}]})",
       "playlist \"Sunday\" lists \"Q\", which no library holds"},
  };
  asio::io_context io;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.content);
    // Overwrites the file of the previous row, whose simulator has already exited.
    const std::string path = dir.Write("content.json", r.content);
    ChildOptions o;
    o.argv = {kSimulator, "--port", "0", "--file", path};
    Child sim(io, o);
    ASSERT_TRUE(sim.Wait());
    EXPECT_EQ(sim.exit_code(), 1);
    // Compares the whole error output, so the message must be the only line.
    EXPECT_EQ(sim.err(), "pro-simulator: " + path + ": " + r.error + "\n");
  }
}

}  // namespace
