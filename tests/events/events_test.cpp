/*
 * Pins the exact bytes of outgoing events and the results of decoding incoming envelopes. Outgoing
 * data goes through ToJSON, Wrap and Encode in turn; incoming text goes through Decode, which
 * yields either a type or an error message.
 */
#include "events/events.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The half second shows how fractions are written: 500 ms becomes "09.5Z", without trailing zeros.
const base::SysTime kAt =
    std::chrono::sys_days{std::chrono::November / 19 / 2026} + 21h + 30min + 9s + 500ms;

TEST(Events, SlideWireBytes) {
  events::Slide s;
  s.id = "u-1";
  s.index = 12;
  s.text = "Grace & <peace>\n\"amen\"";
  s.presentation = "Sunday";
  s.at = kAt;
  // Empty extras are still written as {}, but an empty lang leaves its key out.
  EXPECT_EQ(
      events::Encode(events::Wrap("slide", events::ToJSON(s))),
      R"({"type":"slide","data":{"id":"u-1","index":12,"text":"Grace \u0026 \u003cpeace\u003e\n\"amen\"",)"
      R"("presentation":"Sunday","extras":{},"at":"2026-11-19T21:30:09.5Z"}})");

  // Given as verse, blank, expand, the keys must come out in sorted order; the blank value is
  // kept.
  s.extras = {{"verse", "John 3:16"}, {"blank", ""}, {"expand", "a\nb"}};
  s.lang = "en";
  EXPECT_EQ(
      events::Encode(events::Wrap("slide", events::ToJSON(s))),
      R"({"type":"slide","data":{"id":"u-1","index":12,"text":"Grace \u0026 \u003cpeace\u003e\n\"amen\"",)"
      R"("presentation":"Sunday","extras":{"blank":"","expand":"a\nb","verse":"John 3:16"},)"
      R"("at":"2026-11-19T21:30:09.5Z","lang":"en"}})");
}

TEST(Events, ServiceEndedWireBytes) {
  EXPECT_EQ(
      events::Encode(events::Wrap("service_ended", events::ToJSON(events::ServiceEnded{kAt}))),
      R"({"type":"service_ended","data":{"at":"2026-11-19T21:30:09.5Z"}})");
}

TEST(Events, DecodesEnvelopes) {
  struct Row {
    std::string text;
    bool ok;
    std::string type;
    std::string err;
  };
  // A missing or null type decodes as an empty one. The data content is not examined, so even
  // unpaired surrogates pass, but text after the closing brace is an error.
  const Row rows[] = {
      {R"({"type":"shutdown"})", true, "shutdown", ""},
      {R"({"type":"shutdown","data":{"why":1}})", true, "shutdown", ""},
      {R"({"data":1})", true, "", ""},
      {R"({"type":null})", true, "", ""},
      {R"({"type":"shutdown","data":"\ud800 \udc00"})", true, "shutdown", ""},
      {R"({"type":7})", false, "",
       "decode envelope: cannot decode number into type of type string"},
      {R"({"type":true})", false, "",
       "decode envelope: cannot decode boolean into type of type string"},
      {R"([1])", false, "", "decode envelope: want an object, got array"},
      {"not json", false, "", "decode envelope: syntax error"},
      {R"({"type":"shutdown"} x)", false, "", "decode envelope: extra data"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto e = events::Decode(r.text);
    // Must be an ASSERT, because the lines below read the value or the error according to r.ok.
    ASSERT_EQ(e.ok(), r.ok);
    if (r.ok) {
      EXPECT_EQ(e->type, r.type);
    } else {
      EXPECT_EQ(e.error().message(), r.err);
    }
  }
}

}  // namespace
