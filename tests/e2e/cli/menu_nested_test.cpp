#include <gtest/gtest.h>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// A menu choice runs its command nested; the nested run ends with its own
// prompt and the outer run with another, so Enter is asked for twice.
TEST(MenuNested, DiagnosticsChoiceAsksForEnterTwice) {
  testsupport::TempDir dir;
  auto r = testsupport::RunProcess(CORVANE_BINARY, {"menu"}, " 5 \r\n\n\n",
                                   {{"LOCALAPPDATA", dir.str()}, {"HOME", dir.str()}, {"XDG_DATA_HOME", ""}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.out, "Press Enter to close..."), 2) << r.out;
  const std::string tail = "\nPress Enter to close...\nPress Enter to close...";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  // The nested run logged its own banner.
  EXPECT_EQ(Count(testsupport::ReadFile(dir / "Corvane" / "log.txt"), "[INFO] Corvane 0.9.0"), 2);
}

}  // namespace
