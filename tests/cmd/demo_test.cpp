// The local demo as a newcomer runs it: scripts/demo (on Windows the program behind it), run as a
// child process on the build folder of this test.

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "standins/process.hpp"

namespace {

namespace asio = boost::asio;
using standins::Child;
using standins::ChildOptions;
using namespace std::chrono_literals;

// The tools are built beside the bridge.
const std::string kBuildDir = std::filesystem::path(BRIDGE_EXE).parent_path().string();

// A loopback port that was free a moment ago.
std::uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(Demo, RunsTheSermonToTheEndOfTheService) {
  asio::io_context io;
  const std::string pro_port = std::to_string(FreePort());
  ChildOptions o;
#if defined(_WIN32)
  // No POSIX shell for scripts/demo: the program it runs, from the source folder as it does.
  o.argv = {kBuildDir + "/tools/demo"};
  o.cwd = BRIDGE_SOURCE_DIR;
#else
  o.argv = {std::string(BRIDGE_SOURCE_DIR) + "/scripts/demo"};
#endif
  o.env["DEMO_NO_BUILD"] = "1";
  o.env["BRIDGE_BUILD_DIR"] = kBuildDir;
  o.env["DEMO_EVERY"] = "700ms";
  // Only a safety net: the end of the slides stops the demo long before.
  o.env["DEMO_SECONDS"] = "90";
  o.env["DEMO_PORT"] = std::to_string(FreePort());
  o.env["DEMO_PRO_PORT"] = pro_port;
  o.env["BRIDGE_TOKEN"] = std::nullopt;
  Child demo(io, o);
  ASSERT_TRUE(demo.Wait(120s)) << demo.out() << demo.err();
  EXPECT_EQ(demo.exit_code(), 0) << demo.out() << demo.err();

  const std::string& out = demo.out();
  EXPECT_NE(out.find("slide #2 \"1. God's love reaches everyone\" (Living Water)\n"
                     "    @expand: \"The woman at the well was an outsider, and Jesus spoke with "
                     "her anyway.\"\n"
                     "    @verse: \"John 3:16\"\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\naudio: [1-9]\d* chunks, [1-9]\d* bytes)")))
      << out;
  EXPECT_EQ(out.find("slide #3 "), std::string::npos) << "a blank slide is not sent";
  EXPECT_EQ(out.find("#6 "), std::string::npos) << "a disabled slide is not shown";

  const auto last = out.find("\nslide #8 \"Go in peace\" (Living Water)\n");
  const auto stopping = out.find("\ndemo: the last slide has arrived; stopping the bridge\n");
  const auto ended = out.find("\nservice ended at ");
  const auto closed = out.find("\nbridge closed: 1000 \"bridge stopping\"\n");
  ASSERT_NE(last, std::string::npos) << out;
  ASSERT_NE(stopping, std::string::npos) << out;
  ASSERT_NE(ended, std::string::npos) << out;
  ASSERT_NE(closed, std::string::npos) << out;
  EXPECT_LT(last, stopping);
  EXPECT_LT(stopping, ended);
  EXPECT_LT(ended, closed);
  EXPECT_NE(demo.err().find("propresenter: connected to http://127.0.0.1:" + pro_port),
            std::string::npos)
      << demo.err();
  // The bridge's summary of the service ends the demo.
  const auto summary = out.find(" summary: ran ");
  ASSERT_NE(summary, std::string::npos) << out;
  EXPECT_LT(closed, summary);
  EXPECT_TRUE(std::regex_search(
      out.substr(summary),
      std::regex(
          R"( summary: [1-9]\d* slides sent; the service ended at \d\d:\d\d:\d\d \(the bridge )"
          R"(stopped\)\n.* summary: audio [^\n]* produced, [^\n]* sent \(1?\d?\d\.\d%\), )"
          R"([^\n]*\n.* summary: audio states: [^\n]*\n.* summary: reconnections: notes )"
          R"(server 0, ProPresenter 0\n$)")))
      << out.substr(summary);
  EXPECT_EQ(demo.err().find(" summary: "), std::string::npos) << "not twice";
}

}  // namespace
