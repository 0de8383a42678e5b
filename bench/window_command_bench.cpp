// How long the window kit's DevTools commands take: the opening of a window
// as a whole (browser start to page shown), and each kind of command the
// application sends to an open window. Run it with every core busy to choose
// the command limit (bench/window_start.sh does); max and p99 in milliseconds.
//
// Needs chromium and a display (DISPLAY of an Xvfb will do); browser
// arguments may be added through the tests' variable, e.g. --headless.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/gui/window/chromium_kit.h"
#include "platform/file.h"
#include "platform/process_info.h"
#include "platform/processes.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough that nothing here fails for time: the point is to see how long.
app::ChromiumTimings Patient() {
  app::ChromiumTimings t;
  t.command = 120s;
  return t;
}

std::string ProfileRoot() {
  static const std::string root = [] {
    auto dir = std::filesystem::temp_directory_path() / ("corvane-window-bench-" + std::to_string(platform::CurrentProcessId()));
    std::filesystem::create_directories(dir);
    return dir.string();
  }();
  return root;
}

app::KitWindowSpec Spec(const std::string& name) {
  app::KitWindowSpec spec;
  spec.title = "Corvane";
  spec.width = 1020;
  spec.height = 660;
  spec.profileDir = ProfileRoot() + "/" + name;
  spec.bindings = {"nativeFullscreen", "nativeTopmost", "nativeFit", "nativeClose", "nativeOpen", "nativeSaveGeometry"};
  return spec;
}

// A page that keeps its renderer somewhat busy, as the pages do with video
// (no '%' or '#': it is a data: address).
const std::string kPage =
    "data:text/html,<title>bench</title><canvas id=c width=640 height=480></canvas><script>"
    "const g=c.getContext('2d');(function f(t){g.fillStyle='rgb('+(t&255)+',80,120)';"
    "g.fillRect(0,0,640,480);requestAnimationFrame(f)})(0);nativeSaveGeometry()</script>";

void Report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["max_ms"] = ms.back();
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["p50_ms"] = ms[ms.size() / 2];
}

template <typename F>
double TimeMs(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Browser start to page shown, as the application opens a window.
void BM_Opening(benchmark::State& state) {
  app::ChromiumWindowSystem kit(Patient());
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    std::unique_ptr<app::KitWindow> win;
    double t = TimeMs([&] {
      auto created = kit.create(Spec("open" + std::to_string(n++)), Clock::now() + 120s);
      if (created.err) {
        state.SkipWithError(created.err.Message().c_str());
        return;
      }
      win = std::move(created.value);
      if (auto err = win->navigate(kPage)) state.SkipWithError(err.Message().c_str());
    });
    state.SetIterationTime(t / 1000);
    ms.push_back(t);
    if (!win) break;
    win->close();
    while (win->nextEvent().kind != app::KitEvent::Kind::Closed) {
    }
    win->waitEnded();
  }
  Report(state, ms);
}
BENCHMARK(BM_Opening)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// One open window for the commands below, and the page's first call (whose
// script context settling a promise needs).
struct OpenPage {
  std::unique_ptr<app::KitWindow> win;
  app::PageCall call;
};

OpenPage& Open() {
  static app::ChromiumWindowSystem kit(Patient());
  static OpenPage page = [] {
    OpenPage p;
    auto created = kit.create(Spec("commands"), Clock::now() + 120s);
    if (created.err) {
      fprintf(stderr, "no window: %s\n", created.err.Message().c_str());
      std::exit(1);
    }
    p.win = std::move(created.value);
    if (auto err = p.win->navigate(kPage)) {
      fprintf(stderr, "no page: %s\n", err.Message().c_str());
      std::exit(1);
    }
    p.win->opened();
    p.call = p.win->nextEvent().call;
    return p;
  }();
  return page;
}

// Each command as the application sends it to an open window.
template <typename Command>
void Commands(benchmark::State& state, Command command) {
  app::KitWindow& win = *Open().win;
  std::vector<double> ms;
  for (auto _ : state) {
    util::Error err;
    double t = TimeMs([&] { err = command(win); });
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    state.SetIterationTime(t / 1000);
    ms.push_back(t);
  }
  Report(state, ms);
}

void BM_GetWindowBounds(benchmark::State& state) {
  Commands(state, [](app::KitWindow& w) { return w.refresh(); });
}
void BM_SetWindowBounds(benchmark::State& state) {
  int i = 0;
  Commands(state, [&i](app::KitWindow& w) {
    ++i;
    return w.setBounds(app::rect{100 + i % 7, 80, 1120 + i % 7, 740});
  });
}
void BM_MinimiseAndRestore(benchmark::State& state) {
  Commands(state, [](app::KitWindow& w) {
    if (auto err = w.setState(app::WindowState::Minimized)) return err;
    return w.setState(app::WindowState::Normal);
  });
}
void BM_BringToFront(benchmark::State& state) {
  Commands(state, [](app::KitWindow& w) { return w.bringToFront(); });
}
// Runtime.evaluate in the page, as a page function's promise is settled.
void BM_SettlePageCall(benchmark::State& state) {
  const app::PageCall call = Open().call;
  Commands(state, [&call](app::KitWindow& w) { return w.resolve(call, nullptr); });
}
BENCHMARK(BM_GetWindowBounds)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetWindowBounds)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinimiseAndRestore)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BringToFront)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettlePageCall)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
