/*
 * Runs the app's named windows (main, mirror, settings), each tracked by a Slot in slots_ under
 * mu_ and driven by its own thread. openNativeWindow inserts a slot, starts runWindow and waits on
 * changed_ until the slot is ready or cancelled. runWindow makes the window through the kit,
 * serves its page calls until Closed, waits for the browser to end, then removes the slot.
 * closeNativeWindow and the destructor mark slots closing or cancelled. geometryLoop stores moved
 * bounds each period until stop() closes stopCh_, and startThread keeps every thread in threads_
 * for joining.
 */
#include "app/gui/window/native_windows.h"

#include <filesystem>

#include "app/common/folders.h"
#include "app/common/ticker.h"
#include "app/settings/settings_store.h"
#include "xlog/xlog.h"

namespace app {

// Every window gets these as bindings; onPageCall answers each name.
const std::vector<std::string>& pageFunctionNames() {
  static const std::vector<std::string> names = {"nativeFullscreen", "nativeTopmost", "nativeFit",
                                                 "nativeClose",      "nativeOpen",    "nativeSaveGeometry"};
  return names;
}

NativeWindows::NativeWindows(WindowSystem& kit, WindowHooks hooks, WindowsOptions options)
    : kit_(kit), hooks_(std::move(hooks)), options_(std::move(options)), startMinimized_(options_.startMinimized) {}

NativeWindows::~NativeWindows() {
  // Stopping first makes geometryLoop return and makes later openings fail.
  stop();
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, slot] : slots_) names.push_back(name);
  }
  // The names are copied first because closeNativeWindow takes mu_ itself.
  for (auto& name : names) closeNativeWindow(name);
  // A window's last page call may still start a thread: join until none is left.
  for (;;) {
    std::vector<Worker> workers;
    {
      std::lock_guard lock(threadsMu_);
      // The threads are joined outside threadsMu_, since a running thread may call startThread,
      // which takes it.
      workers.swap(threads_);
    }
    if (workers.empty()) return;
    for (auto& w : workers) w.thread.join();
  }
}

void NativeWindows::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stopCh_.Close();
}

std::string NativeWindows::uiLang() const {
  auto store = hooks_.settings ? hooks_.settings() : nullptr;
  // Anything but "en", including no store, gives "fa".
  return store && store->str("lang") == "en" ? "en" : "fa";
}

savedGeometryValue NativeWindows::savedGeometry(const std::string& name) const {
  auto store = hooks_.settings ? hooks_.settings() : nullptr;
  // Without rememberPos the default value (valid false) makes the spec's size apply.
  if (!store || !store->boolean("rememberPos")) return {};
  return parseGeometry(store->str("win_" + name));
}

winSpec NativeWindows::specFor(const std::string& name) {
  if (name == "mirror") return {"mirror", "/", "Corvane", 900, 760, false, hooks_.mirrorClosedByUser};
  if (name == "settings") {
    std::string title = uiLang() == "en" ? "Corvane — Settings" : "Corvane — تنظیمات";
    return {"settings", "/settings", title, 880, 680, false, nullptr};
  }
  // Any other name opens main; exchange makes only the first main opening start minimized.
  return {"main", "/app", "Corvane", 1020, 660, startMinimized_.exchange(false), hooks_.mainClosedByUser};
}

bool NativeWindows::openAppWindow(const std::string& name) {
  winSpec spec = specFor(name);
  bool ok = openNativeWindow(spec);
  auto store = hooks_.settings ? hooks_.settings() : nullptr;
  if (ok && spec.name == "mirror" && store) {
    // Topmost is applied only once the mirror is open, because setTopmostAll acts on the mirror
    // alone.
    if (store->boolean("topmost")) setTopmostAll(true);
    if (hooks_.pushStatus) hooks_.pushStatus();
  }
  return ok;
}

bool NativeWindows::openNativeWindow(const winSpec& spec) {
  // One deadline covers the whole opening, including any wait for a previous window of this name.
  const auto deadline = std::chrono::steady_clock::now() + options_.timings.windowStart;
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) return false;
    auto it = slots_.find(spec.name);
    if (it == slots_.end()) break;
    auto slot = it->second;
    // A live window is brought forward instead of opening a second one.
    if (slot->win && !slot->closing) {
      auto win = slot->win;
      lock.unlock();
      win->front();
      return true;
    }
    // Another caller is opening this name: wait for that opening.
    if (!slot->ready && !slot->cancelled) return awaitOpening(lock, spec.name, slot, deadline);
    // The previous window of this name is on its way out; its browser must be
    // gone before a new one takes over the profile folder.
    if (!changed_.wait_until(lock, deadline, [&] { return slots_.count(spec.name) == 0 || stopped_; })) return false;
  }
  auto slot = std::make_shared<Slot>();
  // The slot is inserted before the thread starts, so concurrent openers find it and wait instead
  // of starting a second browser.
  slots_[spec.name] = slot;
  // mu_ is released so it is not held while startThread takes threadsMu_.
  lock.unlock();
  startThread([this, spec, slot, deadline] { runWindow(spec, slot, deadline); });
  lock.lock();
  return awaitOpening(lock, spec.name, slot, deadline);
}

bool NativeWindows::awaitOpening(std::unique_lock<std::mutex>& lock, const std::string& name,
                                 const std::shared_ptr<Slot>& slot,
                                 std::chrono::steady_clock::time_point deadline) {
  // The wait's result is not used; the slot's flags are tested again below.
  changed_.wait_until(lock, deadline, [&] { return slot->ready || slot->cancelled; });
  if (!slot->ready && !slot->cancelled) {
    // A browser that never answers must not hold the caller: the window, should
    // it still come, is closed as soon as it is made.
    xlog::Warnf("window {} not ready in time: giving up on it", name);
    slot->cancelled = true;
  }
  // Ready with no window means the kit failed or the slot was cancelled.
  return slot->ready && slot->win != nullptr;
}

std::string noDisplayNotice(const std::string& baseUrl) {
  return fmt::format("no window can open without a display: the pages are served at {}/ (streaming software: {}/view)",
                     baseUrl, baseUrl);
}

void NativeWindows::logNotOpened(const std::string& name, const util::Error& err,
                                 std::chrono::steady_clock::time_point deadline) const {
  // A passed deadline gets the start limit in the message, to tell a timeout from another failure.
  if (std::chrono::steady_clock::now() >= deadline) {
    xlog::Errorf("window kit: window {} could not open within {:g} s: {}", name,
                 std::chrono::duration<double>(options_.timings.windowStart).count(), err);
  } else {
    xlog::Errorf("window kit: window {} could not open: {}", name, err);
  }
}

std::shared_ptr<appWindow> NativeWindows::makeWindow(const winSpec& spec, std::chrono::steady_clock::time_point deadline) {
  auto geo = savedGeometry(spec.name);
  std::string data = options_.dataDir.empty() ? dataDir() : options_.dataDir;
  KitWindowSpec ks;
  ks.title = spec.title;
  ks.width = geo.valid ? geo.w : spec.w;
  ks.height = geo.valid ? geo.h : spec.h;
  // Each name has its own profile folder, which is why a new window waits for the old browser to
  // end.
  ks.profileDir = (std::filesystem::path(data) / "webview" / spec.name).string();
  ks.bindings = pageFunctionNames();
  ks.origin = options_.baseUrl;
  auto created = kit_.create(ks, deadline);
  // A missing display is logged at debug level each time, with the notice shown once.
  if (created.err.Is(ErrNoDisplay)) {
    xlog::Debugf("window {}: {}", spec.name, created.err);
    // Every later window meets the same lack: the user reads it once.
    if (!noDisplayTold_.exchange(true)) xlog::Warn(noDisplayNotice(options_.baseUrl));
    return nullptr;
  }
  if (created.err) {
    logNotOpened(spec.name, created.err, deadline);
    return nullptr;
  }
  auto win = std::make_shared<appWindow>(spec.name, std::move(created.value), hooks_.settings);
  auto warn = [&](const util::Error& err) {
    if (err) xlog::Warnf("window {}: {}", spec.name, err);
  };
  // Only the size goes in at launch; the saved position is applied once the window exists.
  if (geo.valid) warn(win->wv().setBounds(rect{geo.x, geo.y, geo.x + geo.w, geo.y + geo.h}));
  // A window without its page is no window: it is closed and counts as none.
  if (auto err = win->wv().navigate(options_.baseUrl + spec.path)) {
    logNotOpened(spec.name, err, deadline);
    // byApp keeps onClose from running for a window that never showed its page.
    win->byApp = true;
    win->wv().close();
    return nullptr;
  }
  if (spec.minimized) warn(win->wv().setState(WindowState::Minimized));
  // Ends the opening's shared deadline, so later commands each get the kit's command limit.
  win->wv().opened();
  return win;
}

void NativeWindows::runWindow(winSpec spec, std::shared_ptr<Slot> slot, std::chrono::steady_clock::time_point deadline) {
  auto win = makeWindow(spec, deadline);
  {
    std::lock_guard lock(mu_);
    // A cancelled slot never receives the window, but ready is set either way so that waiters
    // wake.
    if (win && !slot->cancelled) {
      slot->win = win;
      nativeOpened_ = true;
    }
    slot->ready = true;
    changed_.notify_all();
  }
  if (!win) {
    finish(spec, slot);
    return;
  }
  // A cancelled window is closed yet still served below, so that its end is waited for like any
  // other.
  if (slot->win == nullptr) {  // cancelled while it was being made
    win->byApp = true;
    win->wv().close();
  }
  serve(*win);
  // The browser must end before finish frees the name, so a new window of that name cannot share
  // the profile folder with it.
  win->wv().waitEnded();
  finish(spec, slot);
  xlog::Infof("window {} closed (by app: {})", spec.name, win->byApp.load());
  // onClose runs only for closes made by the user or the page, not by the app.
  if (spec.onClose && !win->byApp) spec.onClose();
}

void NativeWindows::finish(const winSpec& spec, const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(spec.name);
  // Only this slot is erased; a newer slot under the same name is left alone.
  if (it != slots_.end() && it->second == slot) slots_.erase(it);
  changed_.notify_all();
}

void NativeWindows::serve(appWindow& win) {
  for (;;) {
    KitEvent ev = win.wv().nextEvent();
    if (ev.kind == KitEvent::Kind::Closed) break;
    onPageCall(win, ev.call);
  }
  std::lock_guard lock(mu_);
  auto it = slots_.find(win.name());
  // After the page's end, windowOpen reports false and geometryPass skips this window.
  if (it != slots_.end() && it->second->win.get() == &win) it->second->closing = true;
}

namespace {

int intArg(const nlohmann::json& args, size_t i) {
  if (!args.is_array() || i >= args.size() || !args[i].is_number()) return 0;
  double v = args[i].get<double>();
  return v > -1e9 && v < 1e9 ? static_cast<int>(v) : 0;
}

// Only an actual JSON true counts; 1 or "true" give false.
bool boolArg(const nlohmann::json& args, size_t i) { return args.is_array() && i < args.size() && args[i].is_boolean() && args[i].get<bool>(); }

}  // namespace

void NativeWindows::onPageCall(appWindow& win, const PageCall& call) {
  // Null is the answer to every call except nativeFullscreen.
  nlohmann::json result = nullptr;
  bool closeAfter = false;
  if (call.name == "nativeFullscreen") {
    win.setFullscreen(boolArg(call.args, 0));
    result = win.fullscreen();
  } else if (call.name == "nativeTopmost") {
    win.setTopmost(boolArg(call.args, 0));
  } else if (call.name == "nativeFit") {
    win.fit(intArg(call.args, 0), intArg(call.args, 1), intArg(call.args, 2), call.scale);
  } else if (call.name == "nativeClose") {
    win.saveGeometry();
    closeAfter = true;  // byApp stays false: the window's onClose runs as for the user's close
  } else if (call.name == "nativeOpen") {
    std::string name = call.args.is_array() && !call.args.empty() && call.args[0].is_string() ? call.args[0].get<std::string>() : "";
    // Its own thread keeps this window's event loop free while the other window opens, which can
    // take up to windowStart.
    startThread([this, name] { (void)openAppWindow(name); });  // no one waits on the page's behalf
  } else if (call.name == "nativeSaveGeometry") {
    win.saveGeometry();
  }
  // The promise is settled before the close, while the page still exists.
  if (auto err = win.wv().resolve(call, result)) xlog::Warnf("window {}: {}: {}", win.name(), call.name, err);
  if (closeAfter) win.wv().close();
}

void NativeWindows::closeNativeWindow(const std::string& name) {
  std::shared_ptr<appWindow> win;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(name);
    if (it == slots_.end()) return;
    auto& slot = it->second;
    // Not made yet: the window's thread closes it once made (see runWindow).
    if (!slot->win) {
      slot->cancelled = true;  // its thread closes it once made
      changed_.notify_all();
      return;
    }
    if (slot->closing) return;  // already on its way out
    win = slot->win;
    win->byApp = true;
    slot->closing = true;
  }
  // Saving and closing run outside mu_, since they send commands and wait for replies.
  win->saveGeometry();
  win->wv().close();
}

bool NativeWindows::windowOpen(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(name);
  return it != slots_.end() && it->second->win && !it->second->closing;
}

bool NativeWindows::nativeOpened() const { return nativeOpened_; }

void NativeWindows::setTopmostAll(bool on) {
  std::shared_ptr<appWindow> mirror;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find("mirror");
    if (it != slots_.end()) mirror = it->second->win;
  }
  if (mirror) mirror->setTopmost(on);
}

void NativeWindows::geometryLoop() {
  ticker tick(options_.timings.geometryPeriod);
  for (;;) {
    (void)stopCh_.ReceiveUntil(tick.next());  // nothing is ever sent: it only closes
    // Closed tells stop() apart from the tick's time running out.
    if (stopCh_.Closed()) return;
    tick.advance();
    geometryPass();
  }
}

void NativeWindows::geometryPass() {
  std::vector<std::shared_ptr<appWindow>> open;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, slot] : slots_)
      if (slot->win && !slot->closing) open.push_back(slot->win);
  }
  // Refresh runs outside mu_ because it waits for the browser's reply.
  for (auto& win : open) {
    if (auto err = win->wv().refresh()) {
      xlog::Debugf("window {}: {}", win->name(), err);
      continue;
    }
    rect r = win->wv().bounds();
    auto it = lastSeen_.find(win->name());
    // Unchanged bounds skip storeGeometry, so settings are written only after a move or resize.
    if (it != lastSeen_.end() && it->second == r) continue;
    lastSeen_[win->name()] = r;
    win->storeGeometry();
  }
}

void NativeWindows::startThread(std::function<void()> body) {
  // The flag is set when the body returns, so later calls can join that thread without blocking.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(threadsMu_);
  // Finished threads are joined and dropped at each start, so threads_ holds only live ones and
  // the ones not yet reaped.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (*it->done) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  threads_.push_back({std::thread([body = std::move(body), done] {
                        body();
                        *done = true;
                      }),
                      done});
}

}  // namespace app
