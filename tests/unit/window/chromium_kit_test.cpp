#include "app/gui/window/chromium_kit.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/process_info.h"

namespace {

using namespace std::chrono_literals;

TEST(ChromiumTimings, Defaults) {
  app::ChromiumTimings t;
  EXPECT_EQ(t.command, 2000ms);
  EXPECT_EQ(t.targetPoll, 100ms);
  EXPECT_EQ(t.exitWait, 5000ms);
}

TEST(ChromiumArgs, OneProfilePerWindowCentredWithTheTitleOnItsFirstPage) {
  platform::Setenv(app::kExtraBrowserArgsEnv, " --headless   --disable-gpu ");
  app::KitWindowSpec spec;
  spec.title = "A <b> & \"c\" — تنظیمات";
  spec.width = 900;
  spec.height = 760;
  spec.profileDir = "/data/Corvane/webview/mirror";
  auto args = app::kitBrowserArgs(spec, app::rect{100, 30, 2020, 1070});
  platform::Unsetenv(app::kExtraBrowserArgsEnv);

  auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  for (const char* a : {"--remote-debugging-pipe", "--user-data-dir=/data/Corvane/webview/mirror", "--no-first-run",
                        "--password-store=basic", "--autoplay-policy=no-user-gesture-required",
                        "--window-size=900,760", "--window-position=610,170", "--headless", "--disable-gpu"})
    EXPECT_TRUE(has(a)) << a;
  // The title is markup-escaped, then percent-encoded byte by byte.
  EXPECT_EQ(args.back(),
            "--app=data:text/html;charset=utf-8,%3C%21doctype%20html%3E%3Ctitle%3EA%20%26lt%3Bb%26gt%3B%20%26amp%3B%20"
            "%26quot%3Bc%26quot%3B%20%E2%80%94%20%D8%AA%D9%86%D8%B8%DB%8C%D9%85%D8%A7%D8%AA%3C%2Ftitle%3E");

  // Without a display there is no work area: no position, the browser places it.
  auto noDisplay = app::kitBrowserArgs(spec, std::nullopt);
  EXPECT_TRUE(std::none_of(noDisplay.begin(), noDisplay.end(),
                           [](const std::string& a) { return a.rfind("--window-position", 0) == 0; }));
}

}  // namespace
