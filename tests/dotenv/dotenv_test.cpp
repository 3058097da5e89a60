/*
 * Checks how Load turns the lines of a .env file into environment variables. The fixture clears
 * the DOTENV_T_ variables, Write puts the content in a temporary file, Load reads it, and Env
 * looks at the real process environment afterwards. Since Load keeps variables that already exist,
 * values left from an earlier load would hide a later result.
 */
#include "dotenv/dotenv.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/posix.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace dotenv {
namespace {

// Keeps an unset variable (nullopt) apart from one set to an empty string, a difference several
// tests depend on.
std::optional<std::string> Env(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Holds a fresh temporary directory and an environment without any DOTENV_T_ variable.
class LoadTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    // Names are collected first and removed afterwards, because changing the environment while
    // walking its array could invalidate the pointer.
    std::vector<std::string> ours;
    for (char** e = base::Environment(); *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.starts_with("DOTENV_T_")) ours.push_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& key : ours) support::SetEnv(key, std::nullopt);
  }

  // Binary mode keeps \r\n exactly as given, and truncation replaces the previous content. The
  // temporary stream closes at the end of its statement, so the file is complete before the path
  // is returned.
  std::string Write(const std::string& content) {
    const std::string path = (dir_ / ".env").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  support::TempDir tmp_;
  std::filesystem::path dir_;
};

TEST_F(LoadTest, AppliesEachLineRule) {
  // The last line has no line feed and must still be applied.
  ASSERT_TRUE(
      Load(Write("export DOTENV_T_A=1\n"
                 "DOTENV_T_B = 2\n"
                 "DOTENV_T_C=\"x y\"\n"
                 "DOTENV_T_D=''\n"
                 "=5\n"
                 "DOTENV_T_NOEQ\n"
                 "export DOTENV_T_NOEQ2\n"
                 "DOTENV_T_E=a=b\n"
                 "#DOTENV_T_F=1\n"
                 "DOTENV_T_G=\"x'\n"
                 "DOTENV_T_CR=crlf\r\n"
                 " \t DOTENV_T_SP =\t padded  \n"
                 "\n"
                 "   \n"
                 "DOTENV_T_INLINE=1 # note\n"
                 "DOTENV_T_ONEQ=\"\n"
                 "DOTENV_T_TWICE=\"\"x\"\"\n"
                 "DOTENV_T_INNER=' a '\n"
                 "DOTENV_T_EMPTY=\n"
                 "DOTENV_T_EXPORT2=export x\n"
                 "DOTENV_T_DUP=first\n"
                 "DOTENV_T_DUP=second\n"
                 "DOTENV_T_LAST=end")));
  // A want of nullopt means the line must not create the variable at all.
  struct Row {
    std::string key;
    std::optional<std::string> want;
  };
  // One matching pair of outer quotes is removed: ""x"" gives "x", while a lone quote or a mixed
  // pair stays. Blanks inside quotes survive, and # after a value belongs to it. Empty values,
  // quoted or not, set nothing. The first duplicate wins, as the second finds the variable already
  // set.
  const Row rows[] = {
      {"DOTENV_T_A", "1"},
      {"DOTENV_T_B", "2"},
      {"DOTENV_T_C", "x y"},
      {"DOTENV_T_D", std::nullopt},
      {"DOTENV_T_NOEQ", std::nullopt},
      {"DOTENV_T_NOEQ2", std::nullopt},
      {"DOTENV_T_E", "a=b"},
      {"DOTENV_T_F", std::nullopt},
      {"#DOTENV_T_F", std::nullopt},
      {"DOTENV_T_G", "\"x'"},
      {"DOTENV_T_CR", "crlf"},
      {"DOTENV_T_SP", "padded"},
      {"DOTENV_T_INLINE", "1 # note"},
      {"DOTENV_T_ONEQ", "\""},
      {"DOTENV_T_TWICE", "\"x\""},
      {"DOTENV_T_INNER", " a "},
      {"DOTENV_T_EMPTY", std::nullopt},
      {"DOTENV_T_EXPORT2", "export x"},
      {"DOTENV_T_DUP", "first"},
      {"DOTENV_T_LAST", "end"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(Env(row.key), row.want);
  }
}

TEST_F(LoadTest, NeverOverwritesTheEnvironment) {
  support::SetEnv("DOTENV_T_SHELL", "shell");
  // A variable that is set but empty still counts as present, so the file must not fill it.
  support::SetEnv("DOTENV_T_BLANK", "");
  ASSERT_TRUE(Load(Write("DOTENV_T_SHELL=file\nDOTENV_T_BLANK=file\nDOTENV_T_NEW=file\n")));
  EXPECT_EQ(Env("DOTENV_T_SHELL"), "shell");
  EXPECT_EQ(Env("DOTENV_T_BLANK"), "");
  EXPECT_EQ(Env("DOTENV_T_NEW"), "file");
}

TEST_F(LoadTest, MissingFileReturnsFalse) {
  EXPECT_FALSE(Load((dir_ / "absent.env").string()));
}

TEST_F(LoadTest, EmptyFileReturnsTrue) {
  EXPECT_TRUE(Load(Write("")));
}

// A line of 65,535 bytes is read and one of 65,536 is not. The long line also stops everything
// after it, yet earlier lines stay applied and Load still returns true.
TEST_F(LoadTest, LineOf65536BytesEndsTheReading) {
  struct Row {
    std::size_t bytes;  // before the line feed, a carriage return included
    bool carriage_return;
    bool line_feed;
    bool want_read;
  };
  const Row rows[] = {
      {65'535, false, true, true},   {65'536, false, true, false}, {65'535, true, true, true},
      {65'536, true, true, false},   {65'535, false, false, true}, {65'536, false, false, false},
      {100'000, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.bytes << " bytes, CR " << row.carriage_return << ", LF " << row.line_feed);
    // Without this, the values of the previous row would survive, since Load does not overwrite
    // them.
    for (const char* key : {"DOTENV_T_BEFORE", "DOTENV_T_LONG", "DOTENV_T_AFTER"}) {
      support::SetEnv(key, std::nullopt);
    }
    const std::string head = "DOTENV_T_LONG=";
    // The 14 bytes of head count towards the line, so 65,535 bytes leave 65,521 for the value.
    std::string line = head + std::string(row.bytes - head.size(), 'v');
    // Replaces the last v instead of adding a byte, so the total stays at row.bytes and the value
    // is one shorter, 65,520 in that example.
    if (row.carriage_return) line.back() = '\r';
    std::string content = "DOTENV_T_BEFORE=1\n" + line;
    if (row.line_feed) content += "\nDOTENV_T_AFTER=1\n";
    ASSERT_TRUE(Load(Write(content)));
    EXPECT_EQ(Env("DOTENV_T_BEFORE"), "1");
    const std::size_t value_size = row.bytes - head.size() - (row.carriage_return ? 1 : 0);
    EXPECT_EQ(Env("DOTENV_T_LONG"),
              row.want_read ? std::optional(std::string(value_size, 'v')) : std::nullopt);
    // Without a line feed the long line ends the file, and there is no later variable to check.
    if (row.line_feed) {
      EXPECT_EQ(Env("DOTENV_T_AFTER"),
                row.want_read ? std::optional<std::string>("1") : std::nullopt);
    }
  }
}

}  // namespace
}  // namespace dotenv
