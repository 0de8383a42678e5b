#include "app/gui/window/chromium_kit.h"

#include <cctype>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/gui/window/cdp_connection.h"
#include "platform/child_process.h"
#include "platform/desktop.h"
#include "platform/device_access.h"
#include "platform/process_info.h"
#include "util/channel.h"
#include "xlog/xlog.h"

namespace app {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Bindings reach the page under this prefix; the page sees only the wrappers.
constexpr const char* kBindingPrefix = "__corvaneBinding_";

std::string percentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string htmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

const char* stateName(WindowState s) {
  switch (s) {
    case WindowState::Minimized: return "minimized";
    case WindowState::Maximized: return "maximized";
    case WindowState::Fullscreen: return "fullscreen";
    case WindowState::Normal: break;
  }
  return "normal";
}

WindowState stateFromName(const std::string& s) {
  if (s == "minimized") return WindowState::Minimized;
  if (s == "maximized") return WindowState::Maximized;
  if (s == "fullscreen") return WindowState::Fullscreen;
  return WindowState::Normal;
}

std::optional<rect> desktopWorkArea() {
  auto a = platform::DesktopWorkArea();
  if (!a) return std::nullopt;
  return rect{a->left, a->top, a->left + a->width, a->top + a->height};
}

std::vector<std::string> extraArgs() {
  std::istringstream words(platform::Getenv(kExtraBrowserArgsEnv));
  std::vector<std::string> out;
  for (std::string w; words >> w;) out.push_back(w);
  return out;
}

class ChromiumWindow : public KitWindow {
 public:
  ChromiumWindow(ChromiumTimings timings, std::unique_ptr<platform::ChildProcess> child, Clock::time_point openUntil)
      : timings_(timings), child_(std::move(child)), openUntil_(openUntil), events_(256) {
    conn_ = std::make_unique<CdpConnection>(
        std::move(child_->ControlIn()), std::move(child_->ControlOut()),
        [this](const json& ev) { onEvent(ev); }, [this] { pushClosed(); });
  }

  ~ChromiumWindow() override {
    waitEnded();
    conn_.reset();  // the browser is gone, so its reader has seen the pipe's end
  }

  void waitEnded() override {
    std::lock_guard lock(endMu_);
    if (ended_) return;
    // Headless browsers outlive their last page: ask, then insist.
    (void)conn_->post("Browser.close", json::object());  // may find the pipe already closed
    if (!waitExit(timings_.exitWait)) {
      xlog::Warnf("browser {} did not end: killing it", child_->pid());
      child_->Kill();
    }
    (void)child_->Wait();  // collected; the status says nothing more than the pipe did
    ended_ = true;
  }

  // The steps between a started browser and a window ready for its page.
  util::Error attach(const KitWindowSpec& spec, Clock::time_point deadline) {
    if (auto err = findPage(deadline)) return err;
    auto attached = cmd("Target.attachToTarget", {{"targetId", targetId_}, {"flatten", true}}, false);
    if (attached.err) return attached.err;
    sessionId_ = attached.value.value("sessionId", "");
    for (const char* domain : {"Page.enable", "Runtime.enable"})
      if (auto r = cmd(domain, json::object()); r.err) return r.err;
    for (const auto& name : spec.bindings)
      if (auto r = cmd("Runtime.addBinding", {{"name", kBindingPrefix + name}}); r.err) return r.err;
    if (auto r = cmd("Page.addScriptToEvaluateOnNewDocument", {{"source", bindingScript(spec.bindings)}}); r.err)
      return r.err;
    if (!spec.origin.empty()) {
      json perms = {{"origin", spec.origin},
                    {"permissions", {"audioCapture", "clipboardReadWrite", "clipboardSanitizedWrite"}}};
      if (auto r = cmd("Browser.grantPermissions", perms, false); r.err) return r.err;
    }
    auto win = cmd("Browser.getWindowForTarget", {{"targetId", targetId_}}, false);
    if (win.err) return win.err;
    windowId_ = win.value.value("windowId", int64_t{0});
    storeBounds(win.value.value("bounds", json::object()));
    return {};
  }

  KitEvent nextEvent() override {
    if (auto ev = events_.Receive()) return *ev;
    return KitEvent{};  // the channel closes only after Closed was taken
  }

  util::Error resolve(const PageCall& call, const json& value) override {
    std::string expr = "window.__corvaneHost && window.__corvaneHost.resolve(" + std::to_string(call.id) + "," +
                       value.dump(-1, ' ', true, json::error_handler_t::replace) + ")";
    return cmd("Runtime.evaluate", {{"expression", expr}, {"contextId", call.context}}).err;
  }

  rect bounds() const override {
    std::lock_guard lock(mu_);
    return bounds_;
  }
  WindowState state() const override {
    std::lock_guard lock(mu_);
    return state_;
  }

  util::Error refresh() override {
    auto r = cmd("Browser.getWindowBounds", {{"windowId", windowId_}}, false);
    if (r.err) return r.err;
    storeBounds(r.value.value("bounds", json::object()));
    return {};
  }

  util::Error setState(WindowState s) override {
    if (auto r = cmd("Browser.setWindowBounds", {{"windowId", windowId_}, {"bounds", {{"windowState", stateName(s)}}}},
                     false);
        r.err)
      return r.err;
    return refresh();
  }

  util::Error setBounds(const rect& r) override {
    if (state() != WindowState::Normal)
      if (auto err = setState(WindowState::Normal)) return err;
    json b = {{"left", r.L}, {"top", r.T}, {"width", r.width()}, {"height", r.height()}};
    if (auto res = cmd("Browser.setWindowBounds", {{"windowId", windowId_}, {"bounds", b}}, false); res.err)
      return res.err;
    return refresh();
  }

  util::Error navigate(const std::string& url) override { return cmd("Page.navigate", {{"url", url}}).err; }
  util::Error bringToFront() override { return cmd("Page.bringToFront", json::object()).err; }
  util::Error setTopmost(bool on) override { return platform::SetProcessWindowsAbove(child_->pid(), on); }

  std::optional<rect> workArea() override { return desktopWorkArea(); }

  void opened() override {
    std::lock_guard lock(mu_);
    openUntil_.reset();
  }

  void close() override {
    {
      std::lock_guard lock(closedMu_);
      if (closed_) return;  // the page is gone already
    }
    auto r = cmd("Target.closeTarget", {{"targetId", targetId_}}, false);
    // Without its page the browser may stay (headless ones do); the page's
    // end then closes the browser (onEvent). A browser that cannot close its
    // page is ended, so that its window's thread still sees the end.
    if (r.err) {
      xlog::Warnf("browser {}: {}: ending it", child_->pid(), r.err);
      child_->Kill();
    }
  }

 private:
  util::Result<json> cmd(const std::string& method, const json& params, bool onPage = true) {
    return conn_->call(method, params, onPage ? sessionId_ : std::string(), commandLimit());
  }

  // While the window opens, what is left of the opening's time: a new browser
  // on a busy machine answers its first commands seconds late, and only the
  // opening as a whole has a limit. Afterwards the command limit.
  std::chrono::milliseconds commandLimit() const {
    std::lock_guard lock(mu_);
    if (!openUntil_) return timings_.command;
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(*openUntil_ - Clock::now()));
  }

  util::Error findPage(Clock::time_point deadline) {
    for (;;) {
      auto r = cmd("Target.getTargets", json::object(), false);
      if (r.err) return r.err;
      for (const auto& t : r.value.value("targetInfos", json::array())) {
        if (t.value("type", "") == "page") {
          std::lock_guard lock(mu_);  // the reader compares ended targets with it
          targetId_ = t.value("targetId", "");
          return {};
        }
      }
      if (Clock::now() + timings_.targetPoll > deadline) return util::Error("the browser opened no page in time");
      std::this_thread::sleep_for(timings_.targetPoll);
    }
  }

  // The page target, or a text no target id equals before it is known.
  std::string ourTarget() const {
    std::lock_guard lock(mu_);
    return targetId_.empty() ? std::string("\n") : targetId_;
  }

  void storeBounds(const json& b) {
    std::lock_guard lock(mu_);
    if (b.contains("left")) {
      int l = b.value("left", 0), t = b.value("top", 0);
      bounds_ = rect{l, t, l + b.value("width", 0), t + b.value("height", 0)};
    }
    state_ = stateFromName(b.value("windowState", "normal"));
  }

  // On the connection's reader thread.
  void onEvent(const json& ev) {
    const std::string method = ev.value("method", "");
    const json& params = ev.contains("params") ? ev["params"] : json::object();
    if (method == "Runtime.bindingCalled") {
      onBindingCalled(params);
    } else if (method == "Target.targetDestroyed" || method == "Target.detachedFromTarget") {
      if (params.value("targetId", "") == ourTarget()) {
        (void)conn_->post("Browser.close", json::object());  // its failure means the browser is ending anyway
        pushClosed();
      }
    }
  }

  void onBindingCalled(const json& params) {
    std::string name = params.value("name", "");
    if (name.rfind(kBindingPrefix, 0) != 0) return;
    json payload = json::parse(params.value("payload", ""), nullptr, /*allow_exceptions=*/false);
    if (!payload.is_object() || !payload.contains("id") || !payload["id"].is_number_integer()) return;
    KitEvent ev{KitEvent::Kind::Call, {}};
    ev.call.name = name.substr(std::strlen(kBindingPrefix));
    ev.call.args = payload.value("args", json::array());
    ev.call.scale = payload.contains("scale") && payload["scale"].is_number() ? payload["scale"].get<double>() : 1.0;
    ev.call.id = payload["id"].get<int64_t>();
    ev.call.context = params.value("executionContextId", int64_t{0});
    std::lock_guard lock(closedMu_);
    if (!closed_) (void)events_.Send(std::move(ev));  // the channel closes only after Closed
  }

  void pushClosed() {
    std::lock_guard lock(closedMu_);
    if (closed_) return;
    closed_ = true;
    (void)events_.Send(KitEvent{});
    events_.Close();
  }

  bool waitExit(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (child_->TryWait()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return child_->TryWait().has_value();
  }

  const ChromiumTimings timings_;
  std::unique_ptr<platform::ChildProcess> child_;
  std::string sessionId_;  // set by attach(), before the window is handed out
  int64_t windowId_ = 0;   // likewise
  mutable std::mutex mu_;  // guards targetId_ (the reader reads it early), bounds_, state_ and openUntil_
  std::string targetId_;
  std::optional<Clock::time_point> openUntil_;  // the opening's deadline, until opened()
  rect bounds_;
  WindowState state_ = WindowState::Normal;
  std::mutex closedMu_;  // guards closed_ and orders events before Closed
  bool closed_ = false;
  util::Channel<KitEvent> events_;
  std::mutex endMu_;  // guards ended_: one thread waits for the browser's end
  bool ended_ = false;
  std::unique_ptr<CdpConnection> conn_;  // last: its reader uses the members above
};

}  // namespace

std::string findKitBrowser() {
  for (const char* name : {"chromium", "google-chrome", "microsoft-edge"})
    if (auto path = platform::LookPath(name); !path.empty()) return path;
  return {};
}

std::vector<std::string> kitBrowserArgs(const KitWindowSpec& spec, const std::optional<rect>& workArea) {
  std::vector<std::string> args = {
      "--remote-debugging-pipe",
      "--user-data-dir=" + spec.profileDir,
      "--no-first-run",
      "--password-store=basic",
      "--autoplay-policy=no-user-gesture-required",
      fmt::format("--window-size={},{}", spec.width, spec.height),
  };
  if (workArea) {
    args.push_back(fmt::format("--window-position={},{}", workArea->L + (workArea->width() - spec.width) / 2,
                               workArea->T + (workArea->height() - spec.height) / 2));
  }
  if (platform::RunningAsRoot()) args.push_back("--no-sandbox");
  for (auto& a : extraArgs()) args.push_back(a);
  // An about:blank app window opens as a tab window; a data: page with the
  // title opens as the app window the page is then loaded into.
  args.push_back("--app=data:text/html;charset=utf-8," +
                 percentEncode("<!doctype html><title>" + htmlEscape(spec.title) + "</title>"));
  return args;
}

std::string bindingScript(const std::vector<std::string>& names) {
  return "(() => {\n"
         "  if (window.__corvaneHost) return;\n"
         "  const pending = new Map();\n"
         "  let next = 0;\n"
         "  Object.defineProperty(window, '__corvaneHost', {value: {resolve(id, value) {\n"
         "    const settle = pending.get(id);\n"
         "    if (settle) { pending.delete(id); settle(value); }\n"
         "  }}});\n"
         "  for (const name of " +
         json(names).dump() +
         ") {\n"
         "    window[name] = (...args) => new Promise((settle) => {\n"
         "      const id = ++next;\n"
         "      pending.set(id, settle);\n"
         "      window['" + std::string(kBindingPrefix) + "' + name](JSON.stringify({id, args, scale: window.devicePixelRatio}));\n"
         "    });\n"
         "  }\n"
         "})();\n";
}

util::Result<std::unique_ptr<KitWindow>> ChromiumWindowSystem::create(const KitWindowSpec& spec,
                                                                       Clock::time_point deadline) {
  if (!platform::DisplayNamed()) return {nullptr, ErrNoDisplay};  // a browser would only fail
  std::string browser = findKitBrowser();
  if (browser.empty()) return {nullptr, util::Error("no chromium, google-chrome or microsoft-edge found")};
  platform::ChildSpec cs;
  cs.program = browser;
  cs.args = kitBrowserArgs(spec, desktopWorkArea());
  cs.controlPipes = true;
  cs.stdinMode = platform::ChildSpec::Stream::Null;
  cs.stdoutMode = platform::ChildSpec::Stream::Null;
  cs.stderrMode = platform::ChildSpec::Stream::Null;
  cs.newProcessGroup = true;  // the terminal's Ctrl+C reaches the application, which closes its windows
  auto started = platform::ChildProcess::Start(cs);
  if (started.err) return {nullptr, started.err};
  auto window = std::make_unique<ChromiumWindow>(timings_, std::move(started.value), deadline);
  if (auto err = window->attach(spec, deadline)) {
    window.reset();  // ends the browser
    // A browser that finds no display ends at once, with lines of its own.
    if (!platform::DisplayReachable()) return {nullptr, util::Wrapf(ErrNoDisplay, "no display: {}", err)};
    return {nullptr, err};
  }
  return {std::move(window), {}};
}

}  // namespace app
