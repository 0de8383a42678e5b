#pragma once
// A window system in memory: each window keeps its rectangle, state and the
// commands it received, and the test plays the user (moving, closing) and the
// page (calling the bound functions).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/gui/window/window_kit.h"
#include "support/wait_until.h"
#include "util/channel.h"

namespace fakekit {

using app::rect;
using app::WindowState;

using testsupport::WaitUntil;

// One window as the test sees it; outlives the kit window that shows it.
struct FakeState {
  explicit FakeState(app::KitWindowSpec s, rect work) : spec(std::move(s)), work(work) {
    actual = rect{work.L + (work.width() - spec.width) / 2, work.T + (work.height() - spec.height) / 2, 0, 0};
    actual.R = actual.L + spec.width;
    actual.B = actual.T + spec.height;
    cached = actual;
  }

  const app::KitWindowSpec spec;
  const rect work;
  util::Channel<app::KitEvent> events{64};

  mutable std::mutex mu;  // guards everything below
  rect actual, cached;    // where the window is, and what the kit last reported
  WindowState state = WindowState::Normal;
  std::vector<std::string> commands;  // "bounds L,T,R,B", "state N", "navigate URL", "opened", "front", "topmost 0/1", "close"
  std::map<int64_t, nlohmann::json> resolved;
  bool closed = false;
  int64_t nextCall = 0;
  int refreshes = 0;  // each geometry pass refreshes every open window once

  std::string name() const { return spec.profileDir.substr(spec.profileDir.rfind('/') + 1); }
  void record(std::string c) {
    std::lock_guard lock(mu);
    commands.push_back(std::move(c));
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mu);
    return commands;
  }
  rect where() const {
    std::lock_guard lock(mu);
    return actual;
  }
  int refreshed() const {
    std::lock_guard lock(mu);
    return refreshes;
  }
  // A whole geometry pass has run since the call: the one after the pass
  // that may have been under way. What the user did before was seen.
  bool geometryPassed() const {
    const int before = refreshed();
    return WaitUntil([&] { return refreshed() >= before + 2; });
  }
  // The user drags the window.
  void userMove(const rect& r) {
    std::lock_guard lock(mu);
    actual = r;
  }
  void userState(WindowState s) {
    std::lock_guard lock(mu);
    state = s;
  }
  // The window ends (the user's close, or the application's).
  void end() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
    }
    (void)events.Send(app::KitEvent{});
  }
  // The page calls a bound function; returns what its promise settled to.
  nlohmann::json call(const std::string& fn, nlohmann::json args, double scale = 1) {
    app::KitEvent ev{app::KitEvent::Kind::Call, {}};
    {
      std::lock_guard lock(mu);
      ev.call = {fn, std::move(args), scale, ++nextCall, 1};
    }
    int64_t id = ev.call.id;
    (void)events.Send(ev);
    nlohmann::json out = "unsettled";
    WaitUntil([&] {
      std::lock_guard lock(mu);
      auto it = resolved.find(id);
      if (it == resolved.end()) return false;
      out = it->second;
      return true;
    });
    return out;
  }
};

class FakeWindow : public app::KitWindow {
 public:
  explicit FakeWindow(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}

  app::KitEvent nextEvent() override { return s_->events.Receive().value_or(app::KitEvent{}); }
  util::Error resolve(const app::PageCall& call, const nlohmann::json& value) override {
    std::lock_guard lock(s_->mu);
    s_->resolved[call.id] = value;
    return {};
  }
  rect bounds() const override {
    std::lock_guard lock(s_->mu);
    return s_->cached;
  }
  WindowState state() const override {
    std::lock_guard lock(s_->mu);
    return s_->state;
  }
  util::Error refresh() override {
    std::lock_guard lock(s_->mu);
    s_->cached = s_->actual;
    ++s_->refreshes;
    return {};
  }
  util::Error setState(WindowState st) override {
    s_->record("state " + std::to_string(static_cast<int>(st)));
    std::lock_guard lock(s_->mu);
    s_->state = st;
    return {};
  }
  util::Error setBounds(const rect& r) override {
    s_->record(fmt::format("bounds {},{},{},{}", r.L, r.T, r.R, r.B));
    std::lock_guard lock(s_->mu);
    s_->state = WindowState::Normal;
    s_->actual = s_->cached = r;
    return {};
  }
  util::Error navigate(const std::string& url) override {
    s_->record("navigate " + url);
    return {};
  }
  util::Error bringToFront() override {
    s_->record("front");
    return {};
  }
  util::Error setTopmost(bool on) override {
    s_->record(on ? "topmost 1" : "topmost 0");
    return {};
  }
  std::optional<rect> workArea() override { return s_->work; }
  void close() override {
    s_->record("close");
    s_->end();
  }
  void waitEnded() override {}
  void opened() override { s_->record("opened"); }

 private:
  std::shared_ptr<FakeState> s_;
};

class FakeKit : public app::WindowSystem {
 public:
  rect work{0, 0, 1920, 1040};

  util::Result<std::unique_ptr<app::KitWindow>> create(const app::KitWindowSpec& spec,
                                                       std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(mu_);
    ++creating_;
    gateCv_.wait_until(lock, deadline, [&] { return !gated_; });
    --creating_;
    if (gated_) return {nullptr, util::Error("no answer")};
    if (fail_) return {nullptr, fail_};
    auto s = std::make_shared<FakeState>(spec, work);
    windows_.push_back(s);
    return {std::make_unique<FakeWindow>(s), {}};
  }

  // Holds every creation until release(); a held one fails at its deadline.
  void hold() {
    std::lock_guard lock(mu_);
    gated_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    gated_ = false;
    gateCv_.notify_all();
  }
  void failCreation(util::Error err = util::Error("browser missing")) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  int creating() {
    std::lock_guard lock(mu_);
    return creating_;
  }
  std::vector<std::shared_ptr<FakeState>> windows() {
    std::lock_guard lock(mu_);
    return windows_;
  }
  // The last window made for that name.
  std::shared_ptr<FakeState> window(const std::string& name) {
    std::lock_guard lock(mu_);
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
      if ((*it)->name() == name) return *it;
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::condition_variable gateCv_;
  bool gated_ = false;
  util::Error fail_;
  int creating_ = 0;
  std::vector<std::shared_ptr<FakeState>> windows_;
};

}  // namespace fakekit
