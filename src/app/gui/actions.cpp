#include "app/gui/actions.h"

#include <map>
#include <vector>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/common/ffmpeg_locate.h"
#include "app/common/folders.h"
#include "app/common/version.h"
#include "app/gui/actions_detail.h"
#include "app/gui/routes.h"
#include "app/gui/screenshot_store.h"
#include "platform/child_process.h"
#include "xlog/xlog.h"

namespace app {

namespace {

using json = nlohmann::json;
using Action = void (*)(const ActionEnv&, HttpResponse&, const HttpRequest&);

constexpr std::string_view kApiPrefix = "/api/";
// What pkexec answers when the user refuses or dismisses the password dialog.
constexpr int kElevationRefused = 126;

// Runs a short task after the answer has gone out; it owns what it uses.
void later(std::function<void()> task) { std::thread(std::move(task)).detach(); }

// Starts a program that nobody waits for; a thread of its own collects it
// when it ends, so it never lingers as a zombie.
util::Error startDetached(const std::string& program, std::vector<std::string> args) {
  platform::ChildSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  hideWindow(spec);
  auto started = platform::ChildProcess::Start(spec);
  if (started.err) return started.err;
  platform::ReapInBackground(std::move(started.value));
  return {};
}

void info(const ActionEnv& env, HttpResponse& w, const HttpRequest&) {
  replyJson(w, {{"version", kVersion},
                {"media", env.folders.media()},
                {"shots", env.folders.shots()},
                {"data", env.folders.data()},
                {"admin", env.app->env().isAdmin()},
                {"native", env.windows->nativeOpened()},
                {"ffmpeg", !findFFmpeg().empty()},
                {"reports", !env.app->env().reportsUnavailable()}});
}

void quit(const ActionEnv& env, HttpResponse& w, const HttpRequest&) {
  later([quit = env.quit, delay = env.timings.quit] {
    std::this_thread::sleep_for(delay);
    quit();
  });
  replyOk(w);
}

void show(const ActionEnv& env, HttpResponse& w, const HttpRequest&) {
  later([windows = env.windows] { windows->openAppWindow("main"); });
  replyOk(w);
}

void stop(const ActionEnv& env, HttpResponse& w, const HttpRequest&) {
  env.app->userStop();
  replyOk(w);
}

void start(const ActionEnv& env, HttpResponse& w, const HttpRequest&) {
  env.app->userStart();
  replyOk(w);
}

// The answer goes out as soon as pkexec runs; how the run ended reaches the
// pages later as a toast, since only then is it known. The toast opens with
// a Persian prefix that the pages' dictionary turns into English. The run's
// thread may end after the application: it does not keep it alive.
void elevated(const ActionEnv& env, HttpResponse& w, const std::string& command, const std::string& failedPrefix) {
  auto ended = [app = std::weak_ptr<guiApp>(env.app), failedPrefix](const util::Error& why) {
    if (!why) return;
    if (auto running = app.lock()) running->toast(failedPrefix + why.Message());
  };
  if (auto err = runElevatedInBackground(command, ended, env.pkexec)) return replyError(w, err);
  replyOk(w);
}

void setup(const ActionEnv& env, HttpResponse& w, const HttpRequest&) {
  elevated(env, w, "setup", "دسترسی USB داده نشد: ");
}
void removeDriver(const ActionEnv& env, HttpResponse& w, const HttpRequest&) {
  elevated(env, w, "remove-filter", "دسترسی USB پس گرفته نشد: ");
}

// The windowed application never runs itself as root here (a root browser
// and root-owned files in the user's folders): answered as a refused elevation.
void elevate(const ActionEnv&, HttpResponse& w, const HttpRequest&) {
  replyError(w, util::Errorf("could not start elevated process (code {})", kElevationRefused));
}

void record(const ActionEnv& env, HttpResponse& w, const HttpRequest&) {
  if (auto err = env.app->toggleRecord()) return replyError(w, err);
  replyOk(w);
}

void recordPause(const ActionEnv& env, HttpResponse& w, const HttpRequest&) {
  if (auto rec = env.app->runningRecorder()) {
    (void)rec->setPaused(!rec->paused());  // whether it changed shows in the status pushed next
    env.app->pushStatus();
  }
  replyOk(w);
}

void report(const ActionEnv& env, HttpResponse& w, const HttpRequest& r) {
  if (auto none = env.app->env().reportsUnavailable()) return replyError(w, none);
  auto body = readAll(r, actionBodyLimit("report"));  // a read error leaves what was read
  auto now = env.app->read();
  std::string device = now.device ? now.device->Name : "";
  env.app->env().reportError("manual", manualReportText(body.value, now.state, now.msg), device, true);
  replyOk(w);
}

std::string folderFor(const ActionEnv& env, const std::string& what) {
  if (what == "apk") return env.folders.exe();
  if (what == "data") return env.folders.data();
  if (what == "shots") return env.folders.shots();
  return env.folders.media();
}

// The desktop's file manager has no "open with the file selected": the
// companion app's package is shown by opening its folder.
void folder(const ActionEnv& env, HttpResponse& w, const HttpRequest& r) {
  std::string dir = folderFor(env, r.QueryValue("what"));
  if (auto err = startDetached(env.opener, {dir})) xlog::Warnf("{}: {}", env.opener, err);
  replyOk(w);
}

void window(const ActionEnv& env, HttpResponse& w, const HttpRequest& r) {
  std::string name = r.QueryValue("name");
  if (name == "mirror") env.app->mirrorWanted();
  later([windows = env.windows, name] { windows->openAppWindow(name); });
  replyOk(w);
}

// A body the server has already read, for a route that does not stream.
class StringBody final : public BodyStream {
 public:
  explicit StringBody(std::string_view s) : s_(s) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    size_t take = s_.copy(buf, n);
    s_.remove_prefix(take);
    return {take, {}};
  }

 private:
  std::string_view s_;
};

void screenshot(const ActionEnv& env, HttpResponse& w, const HttpRequest& r) {
  StringBody buffered(r.body);
  BodyStream& body = r.bodyStream ? *r.bodyStream : buffered;
  auto stored = storeScreenshot(body, kScreenshotLimit, env.folders.shots(), env.clock());
  if (stored.err) return replyError(w, stored.err);
  xlog::Infof("screenshot: {}", stored.value);
  w.Write(stored.value);
}

void settings(const ActionEnv& env, HttpResponse& w, const HttpRequest& r) { serveSettings(env, w, r); }

const std::map<std::string, Action, std::less<>>& actions() {
  static const std::map<std::string, Action, std::less<>> table = {
      {"info", info},     {"quit", quit},         {"show", show},
      {"stop", stop},     {"start", start},       {"setup", setup},
      {"removedriver", removeDriver},             {"elevate", elevate},
      {"record", record}, {"recpause", recordPause}, {"report", report},
      {"folder", folder}, {"window", window},     {"screenshot", screenshot},
      {"settings", settings},
  };
  return table;
}

}  // namespace

ActionFolders programFolders() { return {exeDirectory, dataDir, mediaDir, shotDir}; }

void replyOk(HttpResponse& w) { w.Write("ok"); }

void replyError(HttpResponse& w, const util::Error& err) {
  w.SetStatus(500);
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.Write(err.Message() + "\n");
}

void replyJson(HttpResponse& w, const json& value) {
  w.SetHeader("Content-Type", "application/json");
  w.Write(value.dump() + "\n");
}

util::Result<std::string> readAll(const HttpRequest& r, uint64_t limit) {
  if (!r.bodyStream) return {r.body.substr(0, limit), {}};
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    auto got = r.bodyStream->Read(buf, std::min<uint64_t>(sizeof buf, limit - out.size()));
    if (got.err) return {std::move(out), got.err};
    if (got.value == 0) break;
    out.append(buf, got.value);
  }
  return {std::move(out), {}};
}

std::string manualReportText(const std::string& body, const std::string& state, const std::string& msg) {
  std::string text = body + " [state " + state + ": " + msg + "]";
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

void serveAction(const ActionEnv& env, HttpResponse& w, const HttpRequest& r) {
  std::string_view name = std::string_view(r.path).substr(kApiPrefix.size());
  bool readsSettings = name == "settings" && r.method == "GET";
  if (r.method != "POST" && !readsSettings) return w.Error(405, "method not allowed");
  auto it = actions().find(name);
  if (it == actions().end()) return replyOk(w);  // an action of a newer page: nothing to do
  it->second(env, w, r);
}

}  // namespace app
