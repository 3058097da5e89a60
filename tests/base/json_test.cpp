/*
 * Tests three JSON helpers: ParseJSON turns text into values, RawMember hands back the source text
 * of one top-level member, and JsonFields copies members into typed variables and remembers the
 * first type error. The tables separate what is tolerated, such as lone surrogates and numbers too
 * large for a double, from what must fail with a fixed message.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "base/json_fields.hpp"

namespace {

TEST(ParseJSON, ReadsLoneSurrogatesAsReplacementCharacters) {
  struct Row {
    std::string text, want;
  };
  const Row rows[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("a\ud83d")", "a\xEF\xBF\xBD"},
      {R"("\uD800x")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\ude4f")", "\xF0\x9F\x99\x8F"},
      {R"("\ud800\ud83d\ude4f")", "\xEF\xBF\xBD\xF0\x9F\x99\x8F"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ude4f\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // An escaped backslash ends the escape: what follows is plain text.
      {R"("\\ud800")", R"(\ud800)"},
      {R"("\\\ud800")", "\\\xEF\xBF\xBD"},
      {R"("\ud800\\udc00")", "\xEF\xBF\xBD\\udc00"},
      {"\"bad \xFF byte\"", "bad \xFF byte"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto v = base::ParseJSON(r.text);
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(std::string(v->get_string()), r.want);
  }

  auto keyed = base::ParseJSON(R"({"k\udc00":["\ud800"]})");
  ASSERT_TRUE(keyed) << keyed.error().message();
  // Keys are repaired like values, so the lookup has to use U+FFFD.
  EXPECT_EQ(keyed->at("k\xEF\xBF\xBD").at(0).as_string(), "\xEF\xBF\xBD");

  struct Bad {
    std::string text, want;
  };
  // A short escape, an unclosed string and text after the value still fail.
  const Bad bad[] = {
      {R"("\ud8")", "expected hex digit"},
      {R"("\ud800)", "incomplete JSON"},
      {R"({"a":1} x)", "extra data"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto v = base::ParseJSON(b.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), b.want);
  }
}

TEST(RawMember, GivesTheMemberAsWritten) {
  struct Row {
    std::string object, key;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {R"({"data": {"x" : [1, "]}\"{"]} , "b":2})", "data", R"({"x" : [1, "]}\"{"]})"},
      {R"( { "a" : 1e400 } )", "a", "1e400"},
      {R"({"a":-1e309,"b":0e400})", "b", "0e400"},
      {R"({"a":true,"b":null})", "b", "null"},
      {R"({"a":"x\"y","b":[]})", "a", R"("x\"y")"},
      {R"({"data":1,"d\u0061ta":2})", "data", "2"},
      {R"({"x":{"data":1}})", "data", std::nullopt},
      {R"({})", "data", std::nullopt},
      {R"({"k\\":{"k":1},"k":[[]]})", "k", "[[]]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.object);
    // Each row has to parse first, even 1e400, which a double can't hold.
    ASSERT_TRUE(base::ParseJSON(r.object));
    const auto got = base::RawMember(r.object, r.key);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, r.want);
  }
}

TEST(JsonFields, MatchesKeysExactlyAndKeepsTheFirstMismatch) {
  auto v = base::ParseJSON(R"({"Flag":1,"Name":"a","flag":2,"list":{}})");
  ASSERT_TRUE(v);
  const boost::json::object& o = v->as_object();

  base::JsonFields d;
  std::string name = "unset";
  bool flag = false;
  // Name differs in case, so name counts as absent: the variable keeps its value and no error is
  // set.
  d.String(o, "name", name, "");
  EXPECT_EQ(name, "unset");
  EXPECT_FALSE(d.err);
  d.Bool(o, "flag", flag, "settings");
  EXPECT_EQ(d.err.message(), "cannot decode number into settings.flag of type boolean");
  // list is an object and so a second mismatch, but the first message stays.
  d.Array(o, "list", "");
  EXPECT_EQ(d.err.message(), "cannot decode number into settings.flag of type boolean");

  base::JsonFields first;
  // On a fresh JsonFields the same call does report its mismatch. An empty prefix leaves the dot
  // out of the path.
  first.Array(o, "list", "");
  EXPECT_EQ(first.err.message(), "cannot decode object into list of type array");
  base::JsonFields root;
  // With neither prefix nor key, the message names the target as value.
  root.Mismatch(boost::json::array(), "", "", "object");
  EXPECT_EQ(root.err.message(), "cannot decode array into value of type object");
}

}  // namespace
