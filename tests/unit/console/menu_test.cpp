/*
 * Tests the interactive menu. chooseFromMenu turns one typed line into arguments plus an
 * OBS-output switch, given the program folder and the current local time. menuText must begin with
 * the title line and end with the exit entry.
 */
#include <gtest/gtest.h>

#include "app/console/console.h"

namespace app {
namespace {

TEST(Menu, ChoicesFromTypedLines) {
  // Choice 4 builds its file names from this time as 20260307-090504; the 999 does not appear in
  // them.
  const platform::LocalTime now{2026, 3, 7, 9, 5, 4, 999, 0};
  struct Case {
    std::string line;
    std::vector<std::string> args;
    bool obs;
  };
  // Surrounding spaces and CR/LF are trimmed. Blank input, 0, 8, 12 and "1 1" all give empty args.
  // Choice 2 is "live" with OBS output switched on.
  const Case cases[] = {
      {" 4 \r\n", {"live", "/prog/iphone-20260307-090504.h264", "/prog/iphone-20260307-090504.wav"}, false},
      {"12", {}, false},
      {"0", {}, false},
      {"\n", {}, false},
      {"", {}, false},
      {"1\n", {"live"}, false},
      {"2", {"live"}, true},
      {"3", {"obs"}, false},
      {"5", {"devices"}, false},
      {"6", {"setup"}, false},
      {"7", {"remove-filter"}, false},
      {"8", {}, false},
      {"1 1", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    MenuChoice got = chooseFromMenu(c.line, "/prog", now);
    EXPECT_EQ(got.args, c.args);
    EXPECT_EQ(got.obsOutput, c.obs);
  }
}

TEST(Menu, TextStartsWithTitleAndEndsWithExit) {
  const std::string& t = menuText();
  // rfind starting at position 0 succeeds only when the text begins with the title.
  EXPECT_EQ(t.rfind("\n Tarvex 0.9.0 \xE2\x80\x94 iPhone/iPad -> Linux over USB\n ", 0), 0u);
  EXPECT_NE(t.find("\n " + std::string(46, '-') + "\n"), std::string::npos);
  // The text ends on the exit line itself, with no trailing newline.
  EXPECT_EQ(t.substr(t.size() - 10), "\n  0) Exit");
}

}  // namespace
}  // namespace app
