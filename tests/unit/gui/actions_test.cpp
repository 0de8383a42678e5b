// The action API over HTTP: methods, names, replies and the effect of each
// action on the application record, the windows and the programs it starts.
#include <filesystem>

#include "actions_fixture.h"
#include "app/common/version.h"
#include "app/gui/actions.h"
#include "platform/process_info.h"
#include "support/wait_until.h"

namespace {

using namespace actiontest;
using namespace std::chrono_literals;
using testsupport::WaitUntil;

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Wrong methods get 405 and HEAD gets an empty body; a POST under /api/ whose name is unknown,
// empty, differently cased or has a trailing slash does nothing and still answers ok.
TEST_F(Actions, MethodsNamesAndPlainReplies) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/quit", 405, "method not allowed"},
      {"PUT", "/api/settings", 405, "method not allowed"},
      {"HEAD", "/api/info", 405, ""},
      {"POST", "/api/nosuch", 200, "ok"},
      {"POST", "/api/", 200, "ok"},
      {"POST", "/api/Quit", 200, "ok"},  // names are case-sensitive: an unknown one does nothing
      {"POST", "/api/quit/", 200, "ok"},
      {"POST", "/api/recpause", 200, "ok"},  // no recording: nothing to pause
  };
  for (const auto& c : cases) {
    Reply r = Send(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // Waiting until every action thread and child has ended ensures that no unknown name triggered a
  // late quit before the check.
  ASSERT_TRUE(WaitUntil(ActionsSettled));
  EXPECT_EQ(*quits, 0);

  // The quit callback runs after the reply is sent, so its count is awaited.
  EXPECT_EQ(Post("/api/quit").body, "ok");
  EXPECT_TRUE(WaitUntil([&] { return *quits == 1; }));
  // show opens the main window, and window?name=settings opens the settings window.
  EXPECT_EQ(Post("/api/show").body, "ok");
  EXPECT_EQ(Post("/api/window?name=settings").body, "ok");
  EXPECT_TRUE(WaitUntil([&] { return Contains(windows->Opened(), "main") && Contains(windows->Opened(), "settings"); }));
}

TEST_F(Actions, InfoIsOneJsonObjectWithTheFolders) {
  Reply r = Post("/api/info");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.Has("Content-Type: application/json")) << r.head;
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["version"], app::kVersion);
  EXPECT_EQ(j["media"], (dir / "media").string());
  EXPECT_EQ(j["shots"], (dir / "shots").string());
  EXPECT_EQ(j["data"], (dir / "data").string());
  EXPECT_EQ(j["admin"], false);
  EXPECT_EQ(j["native"], false);
  EXPECT_TRUE(j["ffmpeg"].is_boolean());
  EXPECT_EQ(j["reports"], true);
  // Exactly eight keys: version, the three folders, admin, native, ffmpeg and reports.
  EXPECT_EQ(j.size(), 8u);
}

TEST_F(Actions, StartClearsTheSuspensionAndTheFailuresWithoutASecondCapture) {
  EXPECT_EQ(Post("/api/stop").body, "ok");  // nothing runs: only suspends
  EXPECT_TRUE(record->read().userStopped);
  EXPECT_FALSE(record->read().running);

  EXPECT_EQ(Post("/api/start").body, "ok");
  // start launches one capture on the fixture's port.
  ASSERT_TRUE(WaitUntil([&] { return port->Captures() == 1; }));
  // Ending that capture with an error counts one failure and stops running.
  port->End(util::Error("boom"));
  ASSERT_TRUE(WaitUntil([&] { return !record->read().running; }));
  EXPECT_EQ(record->read().failures, 1);

  EXPECT_EQ(Post("/api/start").body, "ok");
  ASSERT_TRUE(WaitUntil([&] { return port->Captures() == 2; }));
  // A start while the capture is already running clears the failures and the suspension without
  // starting a third capture.
  EXPECT_EQ(Post("/api/start").body, "ok");
  EXPECT_EQ(record->read().failures, 0);
  EXPECT_FALSE(record->read().userStopped);

  EXPECT_EQ(Post("/api/stop").body, "ok");
  ASSERT_TRUE(WaitUntil([&] { return !record->read().running; }));
  // Still two captures, and stop suspends again.
  EXPECT_EQ(port->Captures(), 2);
  EXPECT_TRUE(record->read().userStopped);
}

TEST_F(Actions, FailuresArePlainTextThatIsNotSniffed) {
  // This recorder starter always fails, so /api/record must answer with its error; the application
  // record is rebuilt because it takes the starter from env.
  env.startRecorder = [](const app::hub&, const app::recOptions&, std::function<void(const util::Error&)>) {
    return util::Result<std::shared_ptr<app::recorder>>{nullptr, util::Error("ffmpeg not found")};
  };
  record = std::make_shared<app::guiApp>(env);
  routes.app = record;
  // A second server on a free port is registered with the changed routes.
  app::HttpServer second(0);
  app::registerRoutes(second, routes);
  ASSERT_FALSE(second.Listen());
  second.Start();
  livetest::Client c(second.Port());
  Reply r = Parse(c.Exchange("POST /api/record HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(second.Port()) +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "ffmpeg not found\n");
  EXPECT_TRUE(r.Has("Content-Type: text/plain; charset=utf-8")) << r.head;
  EXPECT_TRUE(r.Has("X-Content-Type-Options: nosniff")) << r.head;

  // The elevate failure is also answered as plain text with a trailing line feed and the nosniff
  // header.
  r = Post("/api/elevate");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "could not start elevated process (code 126)\n");
  EXPECT_TRUE(r.Has("X-Content-Type-Options: nosniff")) << r.head;
}

TEST_F(Actions, DriverActionsStartThisProgramElevatedWithTheirCommand) {
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self);
  // setup and removedriver each run this test binary through the pkexec recorder, with the
  // commands setup and remove-filter respectively.
  EXPECT_EQ(Post("/api/setup").body, "ok");
  EXPECT_EQ(Post("/api/removedriver").body, "ok");
  ASSERT_TRUE(WaitUntil([&] { return Lines(dir / "pkexec.log").size() == 2; }));
  auto lines = Lines(dir / "pkexec.log");
  EXPECT_TRUE(Contains(lines, *self + " setup")) << testsupport::ReadFile(dir / "pkexec.log");
  EXPECT_TRUE(Contains(lines, *self + " remove-filter"));
  EXPECT_TRUE(WaitUntil(ActionsSettled));

  // Without the pkexec program the start itself fails, and that failure is answered with 500
  // instead of ok.
  fs::remove(dir / "pkexec");
  Reply r = Post("/api/setup");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("could not start elevated process: "), std::string::npos) << r.body;
}

// How an elevated run ended is known only after the action answered: a
// failure reaches the pages as a toast whose Persian opening names the action.
TEST_F(Actions, AFailedElevatedRunIsToastedWithItsReason) {
  livetest::Client page(server.Port());
  ASSERT_TRUE(page.Upgrade(server.Port(), "/ws?control=1"));
  // The page gets what is sent once the hub has taken it in, a moment after its handshake.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return env.feed->presence().clients == 1; }));
  struct Case {
    std::string action, script, toast;
  } cases[] = {
      {"setup",
       "echo 'Error getting authority: Error initializing authority: Could not connect: No such file or directory' "
       ">&2\nexit 127\n",
       "دسترسی USB داده نشد: could not start elevated process (code 127): Error getting authority: Error "
       "initializing authority: Could not connect: No such file or directory; run 'sudo " +
           platform::ExecutablePath().value_or("") + " setup' in a terminal instead"},
      {"removedriver", "echo '12:00:00.000 [FATAL] No iPhone/iPad/Android phone found.'\nexit 1\n",
       "دسترسی USB پس گرفته نشد: No iPhone/iPad/Android phone found."},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "pkexec");
    testsupport::WriteFile(dir / "pkexec", "#!/bin/sh\n" + c.script);
    fs::permissions(dir / "pkexec", fs::perms::owner_all);
    // The action answers ok before the elevated run has ended; the outcome comes only as a toast.
    EXPECT_EQ(Post("/api/" + c.action).body, "ok");
    nlohmann::json toast;
    // Up to 20 frames are read, each with the wait limit, skipping other message types until the
    // toast arrives.
    for (int i = 0; i < 20 && toast.is_null(); ++i) {
      auto f = page.ReadFrame(testsupport::kWaitLimit);
      ASSERT_TRUE(f) << c.action;
      auto j = nlohmann::json::parse(f->text(), nullptr, false);
      if (j.value("type", "") == "toast") toast = j;
    }
    EXPECT_EQ(toast, (nlohmann::json{{"type", "toast"}, {"text", c.toast}})) << c.action;
  }
}

TEST_F(Actions, ReportWithoutAServiceAnswersWhyAndSendsNothing) {
  // With reports unavailable, /api/report answers the given reason and /api/info reports false.
  env.reportsUnavailable = [] { return util::Error("this build sends no error reports: /d/log.txt"); };
  routes.app = std::make_shared<app::guiApp>(env);
  app::HttpServer second(0);
  app::registerRoutes(second, routes);
  ASSERT_FALSE(second.Listen());
  second.Start();
  auto post = [&](const std::string& target) {
    livetest::Client c(second.Port());
    return Parse(c.Exchange("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(second.Port()) +
                            "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"));
  };
  Reply r = post("/api/report");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "this build sends no error reports: /d/log.txt\n");
  EXPECT_EQ(nlohmann::json::parse(post("/api/info").body)["reports"], false);
  std::lock_guard lock(reportsMu);
  // Nothing was handed to the report sender.
  EXPECT_TRUE(reports.empty());
}

TEST_F(Actions, ReportAddsTheStateToTheUsersTextAndReadsAtMost2000Bytes) {
  // A body of only white space leaves just the state tag.
  EXPECT_EQ(Post("/api/report", " \n").body, "ok");
  record->setState("error", "no device");
  // Of the 2500 bytes sent, only the first 2000 are read, followed by a blank and the state.
  EXPECT_EQ(Post("/api/report", std::string(2500, 'x')).body, "ok");
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kind, "manual");
  EXPECT_EQ(reports[0].text, "[state idle: ]");
  EXPECT_EQ(reports[1].text, std::string(2000, 'x') + " [state error: no device]");

  struct Case {
    std::string body, state, msg, text;
  } cases[] = {
      {"", "idle", "", "[state idle: ]"},
      {"  it froze", "streaming", "", "it froze [state streaming: ]"},
      {"\tline\n", "idle", "", "line\n [state idle: ]"},
      {"x", "error", "stuck ", "x [state error: stuck ]"},
  };
  // Leading white space is removed while trailing white space stays, an empty text gives only the
  // bracket, and the message is kept unchanged.
  for (const auto& c : cases) EXPECT_EQ(app::manualReportText(c.body, c.state, c.msg), c.text) << c.body;
}

TEST_F(Actions, FolderStartsOneOpenerOnTheFolder) {
  struct Case {
    std::string query, folder;
  } cases[] = {
      {"", "media"}, {"?what=", "media"}, {"?what=other", "media"}, {"?what=data", "data"},
      {"?what=shots", "shots"}, {"?what=apk", "exe"},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "opener.log");
    EXPECT_EQ(Post("/api/folder" + c.query).body, "ok");
    // The opener has to end before its log is complete.
    ASSERT_TRUE(WaitUntil(ActionsSettled)) << c.query;
    EXPECT_EQ(Lines(dir / "opener.log"), std::vector<std::string>{(dir / c.folder).string()}) << c.query;
  }
  fs::remove(dir / "opener");
  EXPECT_EQ(Post("/api/folder").body, "ok");  // a failed start is not the page's concern
}

TEST_F(Actions, MirrorWindowOnRequestOpensAutomaticallyAgainAfterTheUserClosedIt) {
  // Marks the mirror window as closed by the user before it is requested explicitly.
  record->mirrorWindowClosed();
  EXPECT_EQ(Post("/api/window?name=mirror").body, "ok");
  EXPECT_TRUE(WaitUntil([&] { return windows->Opened() == std::vector<std::string>{"mirror"}; }));

  EXPECT_EQ(Post("/api/start").body, "ok");
  ASSERT_TRUE(WaitUntil([&] { return port->Captures() == 1; }));
  // One counted frame and a stats tick move the state to streaming, which opens the mirror window
  // again despite the earlier close.
  env.sink->CountFrame();
  record->statsTick();
  EXPECT_EQ(record->read().state, "streaming");
  EXPECT_TRUE(WaitUntil([&] { return windows->Opened() == std::vector<std::string>{"mirror", "mirror"}; }));
}

TEST_F(Actions, ControlPagesRefuseFramesAndTheMirrorPageAllowsThem) {
  // The control pages send both frame-refusing headers, while the mirror pages / and /view send
  // neither, so they can be framed.
  for (const char* page : {"/app", "/settings"}) {
    Reply r = Send("GET", page);
    EXPECT_TRUE(r.Has("X-Frame-Options: DENY")) << page << r.head;
    EXPECT_TRUE(r.Has("Content-Security-Policy: frame-ancestors 'none'")) << page << r.head;
  }
  for (const char* page : {"/", "/view"}) {
    Reply r = Send("GET", page);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.head.find("X-Frame-Options"), std::string::npos) << page << r.head;
    EXPECT_EQ(r.head.find("frame-ancestors"), std::string::npos) << page << r.head;
  }
}

}  // namespace
