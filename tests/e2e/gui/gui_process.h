#pragma once
// The real program's windowed application without windows, in the test's
// own namespaces, with its folders in a temporary place; raw HTTP requests
// and a control page that reads the status messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/console/running_program.h"
#include "support/h264_clip.h"
#include "support/run_process.h"
#include "support/namespaces.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "unit/feed/ws_client.h"

namespace guiprocess {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string kHost = "127.0.0.1:8765";

class Gui : public ::testing::Test {
 protected:
  using Env = std::vector<std::pair<std::string, std::string>>;

  Env BaseEnv() {
    return {{"HOME", (dir / "home").string()},
            {"LOCALAPPDATA", (dir / "data").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_DATA_HOME", (dir / "xdata").string()},
            {"XDG_CACHE_HOME", (dir / "cache").string()},
            {"TARVEX_NOWINDOW", "1"},
            {"DISPLAY", ""},
            {"LC_ALL", ""},
            {"LC_MESSAGES", ""},
            {"LANG", "C"}};
  }
  fs::path DataDir() { return dir / "data" / "Corvane"; }
  void WriteSettings(const nlohmann::json& values) {
    fs::create_directories(DataDir());
    testsupport::WriteFile(DataDir() / "settings.json", values.dump());
  }
  // Starts `corvane gui` and waits until it serves.
  std::unique_ptr<consoletest::RunningProgram> Start(const Env& extra = {}, const std::string& program = CORVANE_BINARY) {
    Env env = BaseEnv();
    env.insert(env.end(), extra.begin(), extra.end());
    auto p = std::make_unique<consoletest::RunningProgram>(std::vector<std::string>{"gui"}, env, program);
    EXPECT_TRUE(p->WaitForErr("Corvane on http://127.0.0.1:8765/")) << p->Err();
    return p;
  }
  // TARVEX_FAKE for a 60-frame clip (a key frame every 30) and 2 s of tone.
  Env TestSource() {
    testsupport::H264ClipOptions o;
    o.frames = 60;
    o.gop = 30;
    const testsupport::H264Clip* clip = nullptr;
    EXPECT_NO_FATAL_FAILURE(clip = testsupport::MakeH264Clip(o));
    std::string tone = (dir / "tone.pcm").string();
    auto made = testsupport::RunProcess("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                                   "sine=frequency=440:duration=2:sample_rate=48000", "-ac", "2", "-f",
                                                   "s16le", tone});
    EXPECT_EQ(made.status, 0) << made.err;
    if (!clip) return {};
    return {{"TARVEX_FAKE", clip->annexBPath + "," + tone}};
  }

  testsupport::TempDir dir;
};

// A process of the test's own PID namespace as /proc tells it.
struct Process {
  int pid = 0;
  // The kernel's short command name; a script keeps its own until it runs another program.
  std::string name;
  // False once it has ended, also while its parent has not collected it yet
  // (orphans come to the test, which leads the namespace).
  bool running = false;
};

inline std::vector<Process> Processes() {
  std::vector<Process> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    out.push_back({std::stoi(line.substr(0, open)), line.substr(open + 1, close - open - 1), line[close + 2] != 'Z'});
  }
  return out;
}

// Whether a process of that name still runs: once none does, everything
// that the started ones were to write is written.
inline bool Running(const std::string& name) {
  for (const auto& p : Processes())
    if (p.name == name && p.running) return true;
  return false;
}

// One request on its own connection; the whole answer.
inline std::string Request(const std::string& method, const std::string& path, const std::string& host = kHost,
                           const std::string& headers = "") {
  livetest::Client c(8765);
  return c.Exchange(method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n" + headers +
                    "Connection: close\r\n\r\n");
}
inline std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
inline std::string Body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// A page on the live feed; "control" pages get the text messages only.
class Page {
 public:
  explicit Page(const std::string& path) : c_(8765) { ok_ = c_.Upgrade(8765, path); }
  bool ok() const { return ok_; }
  // The next "status" message, or null.
  nlohmann::json NextStatus(std::chrono::milliseconds timeout = testsupport::kWaitLimit) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto f = c_.ReadFrame(timeout);
      if (!f) return nullptr;
      if (f->opcode() != 1) continue;
      auto j = nlohmann::json::parse(f->text(), nullptr, false);
      if (j.is_object() && j.value("type", "") == "status") return j;
    }
    return nullptr;
  }
  std::optional<livetest::Frame> Next(std::chrono::milliseconds timeout = testsupport::kWaitLimit) { return c_.ReadFrame(timeout); }
  void Close() { c_.socket().Shutdown(); }

 private:
  livetest::Client c_;
  bool ok_ = false;
};

}  // namespace guiprocess
