// Conflicting programs, error reports and the autostart entry.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "app/feed/http_server.h"
#include "app/gui/autostart.h"
#include "app/gui/conflicts.h"
#include "app/gui/report.h"
#include "platform/child_process.h"
#include "platform/process_info.h"
#include "platform/processes.h"
#include "support/media_recording.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The cases show four rules. Names match without regard to case or a trailing .exe. Each conflict
// is listed once, however many of its patterns match. The program's own copies are left out,
// except an old one under another name. Installed-only entries carry a suffix, which is dropped
// once the same program also runs. The last check holds on a machine where none is installed.
TEST(Conflicts, TableOrderOnceEachOwnCopiesSkippedInstalledMarked) {
  const std::string installed = " (نصب\u200cشده)";
  struct Case {
    const char* name;
    Names processes, installed, want;
  } cases[] = {
      {"running and installed", {"AirServer.exe"}, {"DouWan"}, {"AirServer", "DouWan" + installed}},
      {"running wins over installed", {"douwan.exe"}, {"DouWan"}, {"DouWan"}},
      {"two rows, one name", {"xindawn_app.exe", "ewmirror.exe"}, {}, {"DouWan"}},
      {"own copies", {"corvane", "CORVANE-old", "tarvex.exe"}, {}, {"Tarvex (نسخه\u200cی قدیمی)"}},
      {"several rows in one name", {"itools-imazing"}, {}, {"iMazing", "iTools"}},
      {"pattern with its extension", {"iTunes.exe", "itunes"}, {}, {"iTunes"}},
      {"nothing", {"bash", "obs"}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(app::conflictingAppsAmong(c.processes, c.installed), c.want) << c.name;
  EXPECT_TRUE(app::installedConflicts().empty());
}

// Processes of a harmless program under chosen file names: the executable's
// name is what is read, not the name the process gives itself.
TEST(Conflicts, RunningProcessesByTheirExecutableNames) {
  testsupport::TempDir dir;
  std::vector<std::unique_ptr<platform::ChildProcess>> children;
  for (const char* name : {"AirServer.exe", "xindawn_app", "corvane-qvh"}) {
    // A copy of sleep gives a process whose executable name is the chosen file name.
    fs::copy_file("/bin/sleep", dir / name);
    platform::ChildSpec spec;
    spec.program = (dir / name).string();
    spec.args = {"30"};
    auto started = platform::ChildProcess::Start(spec);
    ASSERT_FALSE(started.err) << started.err.Message();
    children.push_back(std::move(started.value));
  }
  // Until each child has run its program, its name is still this test's.
  ASSERT_TRUE(testsupport::WaitUntil([] {
    int named = 0;
    for (const auto& p : platform::ListOwnProcesses())
      named += p.name == "AirServer.exe" || p.name == "xindawn_app" || p.name == "corvane-qvh";
    return named == 3;
  }));
  Names found = app::conflictingApps();
  // Two of the names map to one entry, which is listed once; the name under the program's own
  // prefix is not listed.
  EXPECT_EQ(std::count(found.begin(), found.end(), "DouWan"), 1);
  EXPECT_EQ(std::count(found.begin(), found.end(), "AirServer"), 1);
  EXPECT_EQ(std::count(found.begin(), found.end(), "qvh"), 0);
  for (auto& c : children) {
    // Wait reaps each killed child.
    c->Kill();
    c->Wait();
  }
}

TEST(LogTail, WholeSmallFileOrFromALineStartAndValidText) {
  testsupport::TempDir dir;
  auto path = (dir / "log.txt").string();
  std::string small(50000, 'a');
  testsupport::WriteFile(path, small);
  // 50000 bytes lie within the tail limit, so the file comes back whole.
  EXPECT_EQ(app::logTail(path, app::reporter::kLogTail), small);

  std::string big;
  while (big.size() < 200000) big += "line " + std::to_string(big.size()) + "\n";
  testsupport::WriteFile(path, big);
  std::string tail = app::logTail(path, app::reporter::kLogTail);
  // The expectation implies a kLogTail of 122880 bytes: the tail starts after the first line feed
  // in the last 122880 bytes, so no partial line is sent.
  size_t cut = big.find('\n', big.size() - 122880);
  EXPECT_EQ(tail, big.substr(cut + 1));

  testsupport::WriteFile(path, std::string("x\n") + std::string(20, 'y'));
  EXPECT_EQ(app::logTail(path, 5), "yyyyy") << "no line feed in the tail: kept whole";
  testsupport::WriteFile(path, "ok \xFF\xFE\xFD end \xC3\xA9 \xE2\x82");
  // Each run of bytes that are not valid UTF-8 becomes a single ?, including the cut sequence at
  // the end, while a valid two-byte sequence stays.
  EXPECT_EQ(app::logTail(path, 100), "ok ? end \xC3\xA9 ?");
  EXPECT_EQ(app::logTail((dir / "missing").string(), 100), "");
}

// A local report service that counts the reports it gets.
class Service {
 public:
  // Each request is stored under mu_ and answered with the given status, and the third argument
  // caps request bodies at 1 MiB. Port 0 lets the server take a free port, which url() reads back.
  explicit Service(int status) {
    server_.Handle(
        "/", [this, status](app::HttpResponse& w, const app::HttpRequest& r) {
          std::lock_guard lock(mu_);
          requests.push_back(r);
          w.SetStatus(status);
          w.Write("no");
        },
        [](const app::HttpRequest&) -> uint64_t { return 1 << 20; });
    EXPECT_TRUE(server_.Listen().ok());
    server_.Start();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  size_t count() {
    std::lock_guard lock(mu_);
    return requests.size();
  }
  // Tests read this directly only after the reporter that sends to it is destroyed.
  std::vector<app::HttpRequest> requests;

 private:
  std::mutex mu_;
  app::HttpServer server_{0};
};

class Reports : public ::testing::Test {
 protected:
  app::reportConfig Config(std::vector<std::string> urls) {
    app::reportConfig c;
    c.baseUrls = std::move(urls);
    c.logPath = (dir / "log.txt").string();
    c.allowHttp = true;
    c.timings.delay = 0ms;
    // The reporter's clock is nowMs, so tests move time by adding to it.
    c.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load())); };
    return c;
  }
  testsupport::TempDir dir;
  std::atomic<int64_t> nowMs{1000000000};
};

// A 500 answer still counts as delivered, so the second address is never tried. Leaving the scope
// waits for the sender, so the counts below are final. The invalid byte in the text arrives
// replaced by U+FFFD.
TEST_F(Reports, AnyAnswerEndsTheSendingWithOnePostOfValidJson) {
  testsupport::WriteFile(dir / "log.txt", "first line\n");
  Service failing(500), second(200);
  {
    app::reporter r(Config({failing.url(), second.url()}), nullptr);
    r.reportError("ios", std::string("bad \xFF name"), "iPhone", false);
  }
  ASSERT_EQ(failing.count(), 1u);
  EXPECT_EQ(second.count(), 0u);
  const auto& req = failing.requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/report");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("User-Agent"), "Corvane/0.9.0");
  auto doc = nlohmann::json::parse(req.body);
  EXPECT_EQ(doc, (nlohmann::json{{"device", "iPhone"},
                                 {"err", "bad \xEF\xBF\xBD name"},
                                 {"kind", "ios"},
                                 {"log", "first line\n"},
                                 {"manual", "0"},
                                 {"os", "linux/amd64"},
                                 {"ver", "0.9.0"}}));
  EXPECT_EQ(req.body.substr(0, 11), R"({"device":")") << "keys in alphabetical order";
}

TEST_F(Reports, UnreachableServiceMovesOnToTheNextAddress) {
  Service reached(200);
  {
    // Nothing listens on port 1 of the loopback address, so the connection fails and the next
    // address gets the report.
    app::reporter r(Config({"http://127.0.0.1:1", reached.url()}), nullptr);
    r.reportError("manual", "text", "", true);
  }
  ASSERT_EQ(reached.count(), 1u);
  EXPECT_EQ(nlohmann::json::parse(reached.requests[0].body)["manual"], "1");
}

// Trace: the first "same" is sent. 1799 s later it is held, since the repeat window is 30 minutes.
// 2 s after that, 1801 s from the first, it goes again. The android one makes three, errors 0 to 6
// make ten, and error 7 is dropped as the eleventh automatic report. With sendReports off,
// automatic reports stop but the manual one is sent, giving 11 in all.
TEST_F(Reports, LimitsOnAutomaticReports) {
  Service s(200);
  auto settings = app::loadSettings((dir / "settings.json").string());
  {
    app::reporter r(Config({s.url()}), settings);
    r.reportError("ios", "same", "", false);
    nowMs += 1799000;
    r.reportError("ios", "same", "", false);  // within 30 minutes
    nowMs += 2000;
    r.reportError("ios", "same", "", false);
    r.reportError("android", "same", "", false);  // another kind is another key
    for (int i = 0; i < 10; ++i) r.reportError("ios", "error " + std::to_string(i), "", false);
    settings->merge({{"sendReports", false}});
    r.reportError("ios", "off", "", false);
    r.reportError("manual", "asked for", "", true);  // passes without any check
  }
  ASSERT_EQ(s.count(), 11u);
  std::multiset<std::string> sent;
  for (const auto& r : s.requests) {
    auto doc = nlohmann::json::parse(r.body);
    sent.insert(doc["kind"].get<std::string>() + "|" + doc["err"].get<std::string>() + "|" + doc["manual"].get<std::string>());
  }
  EXPECT_EQ(sent.count("ios|same|0"), 2u);
  EXPECT_EQ(sent.count("android|same|0"), 1u);
  EXPECT_EQ(sent.count("ios|error 6|0"), 1u);
  EXPECT_EQ(sent.count("ios|error 7|0"), 0u) << "the eleventh automatic report of the run";
  EXPECT_EQ(sent.count("ios|off|0"), 0u);
  EXPECT_EQ(sent.count("manual|asked for|1"), 1u);
}

// Without a service address no report is made: no sender starts, and one
// line says why, however many failures come. The user who asks is told where
// the log is, in the program's own words (the pages' dictionary has their
// English).
TEST_F(Reports, WithoutAServiceAddressNothingIsTriedAndTheLogSaysSoOnce) {
  // Collects the log lines written while it lives, for the counts below.
  testsupport::LogCapture log;
  {
    app::reporter r(Config({}), nullptr);
    for (int i = 0; i < 3; ++i) r.reportError("ios", "error " + std::to_string(i), "", false);
    r.reportError("manual", "asked for", "", true);
    EXPECT_EQ(r.unavailable().Message(), "این نسخه گزارش خطا نمی‌فرستد؛ برای گزارش مشکل، فایل گزارش برنامه را خودتان بفرستید: " + (dir / "log.txt").string());
  }  // its senders, had there been any, are joined
  EXPECT_EQ(log.Count("this build sends no error reports"), 1u) << log.Text();
  EXPECT_EQ(log.Count("error report could not be sent"), 0u) << log.Text();
  // Any address makes reporting available. The .invalid domain is reserved and never resolves, and
  // no report is made here anyway.
  EXPECT_FALSE(app::reporter(Config({"https://reports.invalid"}), nullptr).unavailable());
}

TEST(ReportDefaults, NoServiceConfiguredAndTimings) {
  // The build under test has no report address configured.
  EXPECT_TRUE(app::configuredReportUrls().empty());
  app::ReportTimings t;
  EXPECT_EQ(t.delay, 1000ms);
  EXPECT_EQ(t.exchange, 30000ms);
  EXPECT_EQ(t.repeat, 1800000ms);
}

TEST(Autostart, ExecLineEscapesForTheDesktopEntry) {
  EXPECT_EQ(app::autostartExec("/opt/corvane/corvane"), R"("/opt/corvane/corvane" --minimized)");
  EXPECT_EQ(app::autostartExec(R"(/home/a b/"q" $x 100% `c` d\e)"),
            R"("/home/a b/\\"q\\" \\$x 100%% \\`c\\` d\\\\e" --minimized)");
}

TEST(Autostart, OnWritesTheEntryAndOffRemovesIt) {
  testsupport::TempDir dir;
  // XDG_CONFIG_HOME decides where the entry goes; once it is unset below, the path falls back to
  // HOME/.config.
  platform::Setenv("XDG_CONFIG_HOME", (dir / "config").string());
  app::setRunAtStartup(false);  // nothing there: no failure
  app::setRunAtStartup(true);
  fs::path entry = dir / "config" / "autostart" / "corvane.desktop";
  EXPECT_EQ(app::autostartPath(), entry.string());
  std::string text = testsupport::ReadFile(entry);
  // rfind from position 0 matches only at the start, so the file must begin with the group header.
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nExec=" + app::autostartExec(*platform::ExecutablePath()) + "\n"), std::string::npos) << text;
  app::setRunAtStartup(false);
  EXPECT_FALSE(fs::exists(entry));
  platform::Unsetenv("XDG_CONFIG_HOME");
  platform::Setenv("HOME", dir.str());
  EXPECT_EQ(app::autostartPath(), (dir / ".config" / "autostart" / "corvane.desktop").string());
}

}  // namespace
