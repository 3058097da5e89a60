/*
 * Tables of input and exact result pin down how notes are read: which tag names count, which lines
 * turn into extras, and when text and extras are enough to send. Each row stands alone and is
 * traced by its input, so a failure names the case that broke. The extras that the second table
 * expects are the same type that the third one passes in.
 */
#include "notes/notes.hpp"

#include <string>

#include <gtest/gtest.h>

namespace notes {
namespace {

TEST(Allowed, MatchesTagNamesExactly) {
  struct Case {
    std::string_view name;
    bool want;
  };
  // Case, spaces and plurals all count here. The looser "@Verse :" is accepted only by Extract, in
  // the next table.
  const Case cases[] = {
      {"expand", true},  {"verse", true},   {"link", true},  {"blank", true}, {"Verse", false},
      {" verse", false}, {"verses", false}, {"note", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(allowed(c.name), c.want);
  }
}

TEST(Extract, CollectsTaggedLines) {
  struct Case {
    std::string notes;
    events::Extras want;
  };
  // Repeated tags join with a newline even across another tag: verse A, link L, verse B gives
  // verse "A\nB".
  const events::Extras two_verses{{"verse", "A\nB"}, {"link", "L"}};
  // A tag must open its line, and the value starts after the first colon, so later colons stay in
  // it.
  const Case cases[] = {
      {"", {}},
      {"Sing verse 2 twice.\nKey of G", {}},
      {"@verse: John 3:16", {{"verse", "John 3:16"}}},
      {"  @Verse :  John 3:16  ", {{"verse", "John 3:16"}}},
      {"@ link: x", {{"link", "x"}}},
      {"@EXPAND: more", {{"expand", "more"}}},
      {"@verse John 3:16", {}},
      {"@blank", {}},
      {"@blank:", {{"blank", ""}}},
      {"@verse: A\n@verse: B", {{"verse", "A\nB"}}},
      {"@verse: A\n@verse:", {{"verse", "A\n"}}},
      {"@note: x", {}},
      {"say @verse: x", {}},
      {"@@verse: x", {}},
      {"@link: https://example.org/a:b", {{"link", "https://example.org/a:b"}}},
      // Unicode white space (no-break space, ideographic space, em space) is trimmed too.
      {"\u00a0@expand:\u3000more\u2003", {{"expand", "more"}}},
      {"@verse: A\n@link: L\n@verse: B", two_verses},
      {"@verse: A\r\n@link: L\r\n@verse: B\r\n", two_verses},
      {"@verse: A\r@link: L\r@verse: B", two_verses},
      {"\n\n@verse: A\n\n\n@link: L\n \t\n@verse: B\n", two_verses},
      {"@expand: e\n@verse: v\n@link: l\n@blank: b",
       {{"expand", "e"}, {"verse", "v"}, {"link", "l"}, {"blank", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notes);
    EXPECT_EQ(Extract(c.notes), c.want);
  }
}

TEST(WouldSend, NeedsTextOrAnExtra) {
  struct Case {
    std::string text;
    events::Extras extras;
    bool want;
  };
  // An extra with an empty value is still enough to send.
  const Case cases[] = {
      {"", {}, false},
      {" \r\n\t\u00a0", {}, false},
      {"Amazing grace", {}, true},
      {"", {{"blank", ""}}, true},
      {"\n", {{"verse", "John 3:16"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WouldSend(c.text, c.extras), c.want);
  }
}

}  // namespace
}  // namespace notes
