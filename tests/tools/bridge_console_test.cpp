// The console launcher with the real bridge: the address it prints carries the control address and
// a fresh token in its fragment only, the token opens the control interface, and a stop request to
// the launcher stops the bridge through the end of its standard input.

#include <csignal>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "standins/process.hpp"
#include "support/http_call.hpp"
#include "support/run_until.hpp"

namespace {

using standins::Child;
using standins::ChildOptions;

std::string Decoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

TEST(Console, StartsTheBridgeHandsOverTheTokenAndStopsIt) {
  boost::asio::io_context io;
  ChildOptions o;
  o.argv = {std::string(BRIDGE_TOOLS_DIR) + "/bridge-console", "--pro="};
  o.env["CONSOLE_NO_OPEN"] = "1";
  o.env["BRIDGE_EXE"] = BRIDGE_EXE;
  Child c(io, o);
  const std::regex printed(R"(^(file://[^#\s]+)#addr=([^&\s]+)&token=([0-9a-f]{64})\n)");
  std::smatch m;
  ASSERT_TRUE(support::RunUntil(io, [&] { return std::regex_search(c.out(), m, printed); }))
      << c.out() << c.err();
  const std::string page = m[1], addr = Decoded(m[2]), token = m[3];
  EXPECT_TRUE(page.ends_with("/tools/web/console.html")) << page;
  EXPECT_TRUE(std::regex_match(addr, std::regex(R"(http://127\.0\.0\.1:\d+)"))) << addr;

  auto refused = support::Call(io, "GET", addr + "/v1/status");
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 401);
  auto status = support::Call(io, "GET", addr + "/v1/status", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->status, 200) << status->body;

  c.Signal(SIGINT);
  ASSERT_TRUE(c.Wait()) << c.err();
  EXPECT_EQ(c.exit_code(), 0) << c.err();
  EXPECT_NE(c.err().find("the app closed; stopping"), std::string::npos) << c.err();
}

}  // namespace
