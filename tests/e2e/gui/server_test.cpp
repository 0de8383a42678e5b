// The windowed application's server as a page, streaming software and a
// second copy meet it: the access rule on every route, the pages, the
// version probe, the single copy and the watchdog.
#include <thread>

#include "app/feed/http_server.h"
#include "gui_process.h"
#include "platform/processes.h"

namespace {

using namespace guiprocess;

TEST_F(Gui, AccessRuleOnEveryRouteAndThePagesWithTheirLanguage) {
  if (testsupport::RanInOwnNamespaces()) return;
  WriteSettings({{"lang", "fa"}});
  auto p = Start();
  const char* routes[] = {"/", "/view", "/app", "/settings", "/anything", "/assets/i18n.js", "/api/ping",
                          "/api/show", "/ws"};
  // Each case pairs a Host with an Origin; an empty origin sends no Origin header, so the Host
  // alone must be refused. The cases cover a foreign host, the right address on another port, an
  // Origin of "null", a foreign origin, and a localhost Origin sent with the numeric Host.
  struct Case {
    std::string host, origin;
  } refused[] = {
      {"evil.example:8765", ""},
      {"127.0.0.1:8766", ""},
      {kHost, "null"},
      {kHost, "http://evil.example"},
      {kHost, "http://localhost:8765"},
  };
  for (const char* route : routes) {
    for (const auto& c : refused) {
      SCOPED_TRACE(std::string(route) + " Host " + c.host + " Origin " + c.origin);
      std::string origin = c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n";
      // /api/show is asked with POST and every other route with GET; either way the expected
      // answer is 403.
      std::string method = std::string(route).rfind("/api/show", 0) == 0 ? "POST" : "GET";
      EXPECT_EQ(StatusLine(Request(method, route, c.host, origin)), "HTTP/1.1 403 Forbidden");
    }
    // A second Host header naming another host, sent after the right one, must also be refused.
    std::string twoHosts = "Host: evil.example\r\n";
    EXPECT_EQ(StatusLine(Request("GET", route, kHost, twoHosts)), "HTTP/1.1 403 Forbidden") << route;
  }

  // GET on /api/quit gets 405 and the program keeps running, as the later POST that ends it shows.
  EXPECT_EQ(StatusLine(Request("GET", "/api/quit")), "HTTP/1.1 405 Method Not Allowed");
  // The version probe answers GET, POST and PUT alike with the bare version string.
  for (const char* method : {"GET", "POST", "PUT"}) EXPECT_EQ(Body(Request(method, "/api/ping")), "0.9.0") << method;
  // A localhost Host with its matching localhost Origin is accepted, unlike the localhost Origin
  // paired with the numeric Host above.
  EXPECT_EQ(Body(Request("GET", "/api/ping", "localhost:8765", "Origin: http://localhost:8765\r\n")), "0.9.0");

  // An unknown path still gets a page, which carries the language from the settings.
  std::string page = Request("GET", "/anything");
  EXPECT_EQ(StatusLine(page), "HTTP/1.1 200 OK");
  EXPECT_NE(page.find("Cache-Control: no-store\r\n"), std::string::npos);
  // With "fa" the html tag gets dir="rtl", and the head sets window.LANG before loading the i18n
  // script.
  EXPECT_NE(Body(page).find(R"(<html lang="fa" dir="rtl">)"), std::string::npos);
  EXPECT_NE(Body(page).find(R"(<head><script>window.LANG="fa"</script><script src="/assets/i18n.js"></script>)"),
            std::string::npos)
      << page;

  // A POST to /api/quit ends the program with status 0 and both shutdown lines in its log.
  EXPECT_EQ(StatusLine(Request("POST", "/api/quit")), "HTTP/1.1 200 OK");
  EXPECT_EQ(p->Finish(), 0);
  EXPECT_NE(p->Err().find("[INFO] shutting down..."), std::string::npos);
  EXPECT_NE(p->Err().find("[INFO] bye"), std::string::npos);

  // The same program restarted with "en" serves left-to-right pages.
  WriteSettings({{"lang", "en"}});
  p = Start();
  page = Request("GET", "/settings");
  EXPECT_NE(Body(page).find(R"(<html lang="en" dir="ltr">)"), std::string::npos) << page;
  EXPECT_NE(Body(page).find(R"(window.LANG="en")"), std::string::npos);
  p->Interrupt();
  EXPECT_EQ(p->Finish(), 0);
}

// A second copy of the same version only asks the first to show its window and exits 0; it never
// logs its own address.
TEST_F(Gui, SecondCopyOfTheSameVersionAsksTheFirstToShowAndEnds) {
  if (testsupport::RanInOwnNamespaces()) return;
  auto first = Start();
  consoletest::RunningProgram second({"gui"}, BaseEnv());
  EXPECT_EQ(second.Finish(), 0) << second.Err();
  EXPECT_NE(second.Err().find("[INFO] already running: showing its window"), std::string::npos) << second.Err();
  EXPECT_EQ(second.Err().find("Corvane on http"), std::string::npos);
  EXPECT_EQ(Body(Request("GET", "/api/ping")), "0.9.0");  // the first one still serves
  first->Interrupt();
  EXPECT_EQ(first->Finish(), 0);
}

// Holds the address in this process, answering the version probe with `version`.
class Holder {
 public:
  // Answers ping with the given version and every other /api/ route with "ok"; /api/quit sets
  // asked_ only when quitsWhenAsked. Listening on 8765 in this process takes the GUI's address.
  explicit Holder(std::string version, bool quitsWhenAsked) {
    server_.Handle("/api/ping", [version](app::HttpResponse& w, const app::HttpRequest&) { w.Write(version); });
    server_.Handle("/api/", [this, quitsWhenAsked](app::HttpResponse& w, const app::HttpRequest& r) {
      if (r.path == "/api/quit" && quitsWhenAsked) asked_ = true;
      w.Write("ok");
    });
    EXPECT_TRUE(server_.Listen().ok());
    server_.Start();
  }
  bool asked() const { return asked_; }
  void Stop() { server_.Stop(); }

 private:
  // Set on the server's thread and read from the test's thread.
  std::atomic<bool> asked_{false};
  app::HttpServer server_{8765};
};

TEST_F(Gui, OlderCopyIsAskedToQuitAndTheNewOneTakesTheAddress) {
  if (testsupport::RanInOwnNamespaces()) return;
  // An older version that honours quit: the new copy asks it to go, and takes the address once the
  // holder stops.
  Holder older("0.8.0", true);
  consoletest::RunningProgram p({"gui"}, BaseEnv());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return older.asked(); })) << p.Err();
  older.Stop();
  ASSERT_TRUE(p.WaitForErr("Corvane on http://127.0.0.1:8765/")) << p.Err();
  EXPECT_NE(p.Err().find("[WARN] GUI port busy (listen tcp 127.0.0.1:8765: "), std::string::npos) << p.Err();
  EXPECT_NE(p.Err().find("): asking the other copy to quit"), std::string::npos);
  EXPECT_EQ(Body(Request("GET", "/api/ping")), "0.9.0");
  p.Interrupt();
  EXPECT_EQ(p.Finish(), 0);
}

// Ctrl+C while the start is still under way (here: waiting for the older copy
// to give the address up) ends the program in order once it has started, not
// by the signal.
TEST_F(Gui, InterruptDuringTheStartQuitsInOrder) {
  if (testsupport::RanInOwnNamespaces()) return;
  Holder older("0.8.0", true);
  consoletest::RunningProgram p({"gui"}, BaseEnv());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return older.asked(); })) << p.Err();
  // The interrupt comes while the address is still held; the holder stops afterwards so the start
  // can finish and then shut down.
  p.Interrupt();
  older.Stop();
  EXPECT_EQ(p.Finish(), 0) << p.Err();
  EXPECT_NE(p.Err().find("[INFO] shutting down..."), std::string::npos) << p.Err();
  EXPECT_NE(p.Err().find("[INFO] bye"), std::string::npos) << p.Err();
}

TEST_F(Gui, ProgramThatIsNotOursKeepsTheAddressAndTheNewCopyEndsWithStatus1) {
  if (testsupport::RanInOwnNamespaces()) return;
  // A probe answer that is no version, and a holder that never quits: the new copy fails to listen
  // and exits 1.
  Holder foreign("not a version", false);
  consoletest::RunningProgram p({"gui"}, BaseEnv());
  EXPECT_EQ(p.Finish(), 1);
  EXPECT_NE(p.Err().find("[ERROR] GUI server: listen tcp 127.0.0.1:8765: "), std::string::npos) << p.Err();
}

TEST_F(Gui, WatchdogQuitsOnceTheLastPageHasBeenGoneForMoreThanEightSeconds) {
  if (testsupport::RanInOwnNamespaces()) return;
  auto p = Start();
  std::chrono::steady_clock::time_point gone;
  {
    Page page("/ws");
    ASSERT_TRUE(page.ok());
    // Before the page ends: the program cannot see it gone any earlier.
    gone = std::chrono::steady_clock::now();
    page.Close();
  }
  ASSERT_TRUE(p->WaitForErr("[INFO] all windows closed")) << p->Err();
  // Time runs from before the close, so more than eight seconds here means the watchdog waited at
  // least that long.
  EXPECT_GT(std::chrono::steady_clock::now() - gone, 8s);
  EXPECT_EQ(p->Finish(), 0);
}

}  // namespace
