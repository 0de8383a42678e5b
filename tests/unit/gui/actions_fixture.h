#pragma once
// The action API over HTTP on a server of the test's own (a free port), with
// the application record of gui_fixture.h, its folders in a temporary place,
// a manual wall clock and stand-in programs that write down how they were
// started.
#include <filesystem>
#include <memory>
#include <sstream>

#include "app/feed/http_server.h"
#include "app/gui/routes.h"
#include "gui_fixture.h"
#include "support/proc_counts.h"
#include "support/temp_dir.h"
#include "unit/feed/ws_client.h"

namespace actiontest {

namespace fs = std::filesystem;

struct Reply {
  int status = 0;
  std::string head, body;
  bool Has(const std::string& headerLine) const { return head.find("\r\n" + headerLine + "\r\n") != std::string::npos; }
};

inline Reply Parse(const std::string& answer) {
  Reply r;
  auto end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = answer.substr(0, end + 2);
  r.body = answer.substr(end + 4);
  if (answer.size() > 12) r.status = std::stoi(answer.substr(9, 3));
  return r;
}

// A shell script that appends its arguments, one line per start, to `log`.
inline void WriteRecorder(const fs::path& script, const fs::path& log) {
  testsupport::WriteFile(script, "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
}

// Everything an action started has run its course: no request thread is
// left (a thread an action starts carries its name) and every program it
// started has ended and been collected.
inline bool ActionsSettled() {
  return testsupport::ThreadsNamed("self", app::kConnectionThreadName) == 0 && testsupport::ChildProcesses() == 0;
}

class Actions : public guitest::GuiApp {
 protected:
  void SetUp() override {
    for (const char* d : {"exe", "data", "media", "shots"}) fs::create_directories(dir / d);
    record = std::make_shared<app::guiApp>(env);
    routes.app = record;
    routes.windows = windows;
    routes.quit = [quits = quits] { ++*quits; };
    routes.setRunAtStartup = [this](bool on) {
      std::lock_guard lock(reportsMu);
      startup.push_back(on);
    };
    routes.settleLang = [](app::settingsStore& s) { s.merge({{"lang", "en"}}); };
    routes.folders = {[d = dir.str()] { return d + "/exe"; }, [d = dir.str()] { return d + "/data"; },
                      [d = dir.str()] { return d + "/media"; }, [d = dir.str()] { return d + "/shots"; }};
    routes.clock = [this] {
      std::lock_guard lock(reportsMu);
      return wallClock;
    };
    routes.pkexec = (dir / "pkexec").string();
    routes.opener = (dir / "opener").string();
    routes.timings.quit = std::chrono::milliseconds(1);
    WriteRecorder(dir / "pkexec", dir / "pkexec.log");
    WriteRecorder(dir / "opener", dir / "opener.log");
    app::registerRoutes(server, routes);
    ASSERT_FALSE(server.Listen());
    server.Start();
  }
  void TearDown() override { server.Stop(); }

  Reply Send(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& headers = "") {
    livetest::Client c(server.Port());
    return Parse(c.Exchange(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
                            "Connection: close\r\n\r\n" + body));
  }
  Reply Post(const std::string& target, const std::string& body = "") { return Send("POST", target, body); }
  std::vector<std::string> Lines(const fs::path& log) {
    std::vector<std::string> lines;
    std::istringstream in(testsupport::ReadFile(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::shared_ptr<app::guiApp> record;
  app::guiRoutes routes;
  app::HttpServer server{0};
  std::shared_ptr<std::atomic<int>> quits = std::make_shared<std::atomic<int>>(0);
  std::vector<bool> startup;  // guarded by reportsMu
  platform::LocalTime wallClock{2026, 3, 13, 10, 15, 30, 42, 0};  // guarded by reportsMu
};

}  // namespace actiontest
