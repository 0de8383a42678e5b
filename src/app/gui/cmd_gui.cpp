#include "app/gui/cmd_gui.h"

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "aoa/accessory.h"
#include "app/common/folders.h"
#include "app/common/version.h"
#include "app/drivers/elevation.h"
#include "app/drivers/instances.h"
#include "app/feed/test_source.h"
#include "app/gui/autostart.h"
#include "app/gui/gui_app.h"
#include "app/gui/http_client.h"
#include "app/gui/kit_windows.h"
#include "app/gui/report.h"
#include "app/gui/routes.h"
#include "app/settings/language.h"
#include "app/settings/settings_store.h"
#include "platform/desktop.h"
#include "platform/process_info.h"
#include "platform/processes.h"
#include "platform/signals.h"
#include "util/channel.h"
#include "xlog/xlog.h"

namespace app {

namespace {

// The maker's web address; the phone offers its "/android" page when the
// companion app is missing.
constexpr const char* kMakerSite = "https://corvane.app";

// The value every sender puts on the quit channel.
constexpr int kInterrupt = 2;
using quitChannel = util::Channel<int>;

// Runs the body on a thread of its own for the life of the process; an
// escaped exception is logged instead of ending the process.
void forever(const char* what, std::function<void()> body) {
  std::thread([what, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      xlog::Errorf("{}: {}", what, e.what());
    }
  }).detach();
}

bool noWindow() { return !platform::Getenv("TARVEX_NOWINDOW").empty(); }

void watchdog(bool browserMode, const hub& feed, quitChannel& quit, const GuiStartTimings& t) {
  for (;;) {
    std::this_thread::sleep_for(t.watchdogPeriod);
    // With a native main window, closing that window quits instead.
    if (!browserMode && !noWindow()) return;
    if (pagesGone(feed.presence(), std::chrono::steady_clock::now(), t.watchdogIdle)) {
      xlog::Info("all windows closed");
      quit.Send(kInterrupt);
      return;
    }
  }
}

// Everything the process keeps until it ends.
struct guiProcess {
  std::shared_ptr<settingsStore> settings;
  std::shared_ptr<hub> feed = std::make_shared<hub>();
  std::shared_ptr<avSink> sink = std::make_shared<avSink>();
  std::shared_ptr<WindowHost> windows;
  std::shared_ptr<reporter> reports;
  std::shared_ptr<guiApp> app;
  std::shared_ptr<quitChannel> quit = std::make_shared<quitChannel>(1);
  HttpServer server{kServerPort};
  GuiStartTimings timings;
};

void wireMedia(guiProcess& p) {
  auto app = p.app;
  auto feed = p.feed;
  auto settings = p.settings;
  feed->onMic = [app](int64_t us, const util::Bytes& pcm) { app->recordMic(us, pcm); };
  p.sink->onVideo = [feed, app](const util::Bytes& au, bool key) {
    feed->video(au, key);
    app->recordVideo(au, key);
  };
  p.sink->onAudio = [feed, app, settings](const util::Bytes& pcm) {
    if (settings->str("audioMode") == "video") return;
    feed->audio(pcm);
    app->recordAudio(pcm);
  };
}

// The windows call back into the record made after them; the process
// outlives both, and no window opens before the record exists.
std::shared_ptr<WindowHost> makeWindows(guiProcess& p, const GuiOptions& options) {
  if (noWindow()) return std::make_shared<NoWindows>();
  WindowHooks hooks;
  hooks.settings = [&p] { return p.settings; };
  hooks.pushStatus = [&p] { p.app->pushStatus(); };
  hooks.mirrorClosedByUser = [&p] { p.app->mirrorWindowClosed(); };
  hooks.mainClosedByUser = [&p] { p.quit->Send(kInterrupt); };
  return std::make_shared<KitWindows>(std::move(hooks), options.startMinimized);
}

void makeApp(guiProcess& p) {
  guiEnv env;
  env.feed = p.feed;
  env.settings = p.settings;
  env.sink = p.sink;
  env.port = newMachinePort(false);
  env.windows = p.windows;
  env.isAdmin = isAdmin;
  reportConfig reports;
  reports.baseUrls = configuredReportUrls();
  reports.logPath = (std::filesystem::path(dataDir()) / "log.txt").string();
  p.reports = std::make_shared<reporter>(std::move(reports), p.settings);
  env.reportError = [reports = p.reports](const std::string& kind, const std::string& text, const std::string& device,
                                          bool manual) { reports->reportError(kind, text, device, manual); };
  env.reportsUnavailable = [reports = p.reports] { return reports->unavailable(); };
  env.fake = !platform::Getenv("TARVEX_FAKE").empty();
  env.runFake = [](avSink& sink, screencapture::StopChannel& stop) { return runFake(sink, stop); };
  p.app = std::make_shared<guiApp>(std::move(env));
  wireMedia(p);
}

// Windows, and whether browser mode is on (the native main window did not open).
bool openWindows(guiProcess& p) {
  if (noWindow()) return false;
  bool native = p.windows->openAppWindow("main");
  // Without a display the windows have said so, and a browser would only fail.
  if (!native && platform::DisplayReachable()) {
    xlog::Warn("window kit not available: using a Chromium app window");
    p.windows->openBrowserWindow("http://" + serverAddress() + "/");
  }
  forever("geometry", [windows = p.windows] { windows->geometryLoop(); });
  return !native;
}

[[noreturn]] void quitSequence(guiProcess& p) {
  xlog::Info("shutting down...");
  p.app->finishRecordings();
  std::thread([delay = p.timings.forcedExit] {
    std::this_thread::sleep_for(delay);
    xlog::Warn("forced exit");
    platform::ExitNow(0);
  }).detach();
  p.app->stopSession();
  p.app->waitStopped(p.timings.captureStop);
  xlog::Info("bye");
  platform::ExitNow(0);
}

}  // namespace

std::string serverAddress() { return "127.0.0.1:" + std::to_string(kServerPort); }

bool pagesGone(const hub::Presence& p, std::chrono::steady_clock::time_point now, std::chrono::milliseconds idle) {
  return p.ever && p.clients == 0 && now - p.lastSeen > idle;
}

void takeOverAddress(HttpServer& server, const util::Error& listenErr, const GuiStartTimings& t,
                     const std::function<void()>& killOthers) {
  const std::string address = serverAddress();
  auto ping = httpExchange(address, "GET", "/api/ping", t.probe);
  if (!ping.err && ping.value.status == 200 && ping.value.body == kVersion) {
    xlog::Info("already running: showing its window");
    (void)httpExchange(address, "POST", "/api/show", t.probe);  // nothing more to do when it fails
    platform::ExitNow(0);
  }
  xlog::Warnf("GUI port busy ({}): asking the other copy to quit", listenErr);
  if (!httpExchange(address, "POST", "/api/quit", t.probe).err) {
    for (int i = 0; i < t.quitTries; ++i) {
      std::this_thread::sleep_for(t.listenPause);
      if (!platform::Listener::Listen("127.0.0.1", kServerPort).err) break;  // closed again at once
    }
  }
  killOthers();
  util::Error last = listenErr;
  for (int i = 0; i < t.listenTries; ++i) {
    std::this_thread::sleep_for(t.listenPause);
    last = server.Listen();
    if (!last) return;
  }
  xlog::Errorf("GUI server: {}", last);
  platform::ExitNow(1);
}

void cmdGUI(const std::vector<std::string>& args, const GuiOptions& options) {
  // Interrupts are caught before the program says or makes anything, so that
  // every one ends it in order, not by the signal: one that comes during the
  // start waits on the quit channel until the start is through.
  platform::CatchTerminations();
  auto& p = *new guiProcess;  // for the life of the process
  forever("interrupts", [quit = p.quit] {
    for (;;) {
      platform::WaitForInterrupt();
      quit->TrySend(kInterrupt);  // a full channel already holds a quit
    }
  });
  xlog::Infof("---- GUI start: pid {}, admin {}, args [{}]", platform::CurrentProcessId(), isAdmin(),
              fmt::join(args, " "));
  p.settings = loadSettings();
  resolveLang(*p.settings);
  if (p.settings->boolean("runAsAdmin") && !isAdmin() && platform::Getenv("TARVEX_NOELEVATE").empty())
    xlog::Info("runAsAdmin: the windowed application is not restarted as root on this platform");

  p.windows = makeWindows(p, options);
  makeApp(p);
  aoa::AccessoryURI = std::string(kMakerSite) + "/android";
  guiRoutes routes;
  routes.app = p.app;
  routes.windows = p.windows;
  routes.quit = [quit = p.quit] { quit->Send(kInterrupt); };
  routes.setRunAtStartup = setRunAtStartup;
  registerRoutes(p.server, routes);
  if (auto err = p.server.Listen()) takeOverAddress(p.server, err, p.timings, killOtherInstances);
  p.server.Start();
  xlog::Infof("{} on http://{}/   (OBS Browser Source: http://{}/view)", kProductName, serverAddress(), serverAddress());

  forever("statistics", [app = p.app] { app->statsLoop(); });
  forever("supervisor", [app = p.app] { app->supervise(); });
  // A window may take its whole budget to open: a quit meanwhile is taken at
  // once. The watchdog then keeps the thread.
  forever("windows", [&p] {
    bool browserMode = openWindows(p);
    watchdog(browserMode, *p.feed, *p.quit, p.timings);
  });

  (void)p.quit->Receive();  // the channel is never closed
  quitSequence(p);
}

}  // namespace app
