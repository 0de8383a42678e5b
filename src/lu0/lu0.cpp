/*
 * Loads the USB library at run time and wraps it. Load picks a copy in the program's folder if
 * there is one, binds all 16 entry points into an Api, calls usb_init, and then publishes that Api
 * through an atomic pointer. Every later call reaches it through api(), which stops the program if
 * Load has not succeeded. Rescan lists the Devices, Open turns one into a Handle that owns the
 * native handle as an integer, and most Handle methods turn a negative library return into an
 * error that carries LastError's text. LockBus hands out one mutex for the whole process.
 */
#include "lu0/lu0.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/libusb0_records.h"
#include "platform/process_info.h"
#include "platform/shared_library.h"
#include "util/text.h"

// The library's own record types, left incomplete: the binding only passes
// their addresses back, and the platform layer reads the records.
struct usb_bus;
struct usb_device;
struct usb_dev_handle;

namespace lu0 {

const util::Error ErrEINVAL = util::Error::Fixed("EINVAL");

namespace {

// Each pointer is filled by bind. The Api is never freed, so lib keeps the library mapped for the
// life of the process.
struct Api {
  platform::SharedLibrary lib;
  void (*usb_init)();
  int (*usb_find_busses)();
  int (*usb_find_devices)();
  usb_bus* (*usb_get_busses)();
  usb_dev_handle* (*usb_open)(usb_device*);
  int (*usb_close)(usb_dev_handle*);
  int (*usb_control_msg)(usb_dev_handle*, int, int, int, int, char*, int, int);
  int (*usb_set_configuration)(usb_dev_handle*, int);
  int (*usb_claim_interface)(usb_dev_handle*, int);
  int (*usb_release_interface)(usb_dev_handle*, int);
  int (*usb_bulk_read)(usb_dev_handle*, int, char*, int, int);
  int (*usb_bulk_write)(usb_dev_handle*, int, const char*, int, int);
  int (*usb_clear_halt)(usb_dev_handle*, unsigned int);
  int (*usb_get_string_simple)(usb_dev_handle*, int, char*, size_t);
  char* (*usb_strerror)();
  void (*usb_set_debug)(int);
};

// Serialises Load, so two threads cannot both open and bind. Readers go through the atomic pointer
// and never take this lock.
std::mutex loadMu;
// Set once, after every entry point is bound; the library is never unloaded.
std::atomic<const Api*> loaded{nullptr};

const Api& api() {
  // The acquire pairs with the release in Load, so a non-null pointer always shows every bound
  // field.
  const Api* a = loaded.load(std::memory_order_acquire);
  if (!a) platform::ProgrammingError("lu0: the library is used before it was loaded");
  return *a;
}

// Handles are kept as integers, with 0 meaning no open handle.
usb_dev_handle* native(uintptr_t h) { return reinterpret_cast<usb_dev_handle*>(h); }

// The name to load: the copy in the program's folder when there is one.
std::string libraryName() {
  std::string plain = platform::libusb0::kLibraryName;
  auto exe = platform::ExecutablePath();
  if (!exe) return plain;
  std::filesystem::path local = std::filesystem::path(*exe).parent_path() / plain;
  std::error_code ec;
  if (std::filesystem::is_regular_file(local, ec)) return local.string();
  return plain;
}

// Only the first missing name is recorded, so the error names the earliest missing symbol in
// Load's list.
template <typename Fn>
bool bind(const platform::SharedLibrary& lib, Fn& fn, const char* name, std::string& missing) {
  fn = reinterpret_cast<Fn>(lib.Symbol(name));
  if (!fn && missing.empty()) missing = name;
  return fn != nullptr;
}

}  // namespace

util::Error Load() {
  std::lock_guard lock(loadMu);
  if (loaded.load(std::memory_order_acquire)) return {};
  std::string name = libraryName();
  auto [lib, err] = platform::SharedLibrary::Open(name);
  // Nothing is stored on failure, so a later Load tries again.
  if (err) return util::Errorf("cannot load {}: {}", name, err);

  auto a = std::make_unique<Api>();
  std::string missing;
  bind(lib, a->usb_init, "usb_init", missing);
  bind(lib, a->usb_find_busses, "usb_find_busses", missing);
  bind(lib, a->usb_find_devices, "usb_find_devices", missing);
  bind(lib, a->usb_get_busses, "usb_get_busses", missing);
  bind(lib, a->usb_open, "usb_open", missing);
  bind(lib, a->usb_close, "usb_close", missing);
  bind(lib, a->usb_control_msg, "usb_control_msg", missing);
  bind(lib, a->usb_set_configuration, "usb_set_configuration", missing);
  bind(lib, a->usb_claim_interface, "usb_claim_interface", missing);
  bind(lib, a->usb_release_interface, "usb_release_interface", missing);
  bind(lib, a->usb_bulk_read, "usb_bulk_read", missing);
  bind(lib, a->usb_bulk_write, "usb_bulk_write", missing);
  bind(lib, a->usb_clear_halt, "usb_clear_halt", missing);
  bind(lib, a->usb_get_string_simple, "usb_get_string_simple", missing);
  bind(lib, a->usb_strerror, "usb_strerror", missing);
  bind(lib, a->usb_set_debug, "usb_set_debug", missing);
  // A library without one of the entry points is as unusable as a missing one.
  if (!missing.empty()) return util::Errorf("cannot load {}: missing entry point {}", name, missing);

  // The library moves into the Api only after every symbol was found, and usb_init runs before the
  // pointer is published. A caller that sees loaded therefore always finds the library
  // initialised.
  a->lib = std::move(lib);
  a->usb_init();
  loaded.store(a.release(), std::memory_order_release);
  return {};
}

void SetDebug(int level) { api().usb_set_debug(level); }

// The mutex is made with new and never deleted, so it still exists while statics are being
// destroyed. The bus stays locked until the returned lock is released or destroyed.
std::unique_lock<std::mutex> LockBus() {
  static std::mutex* busMu = new std::mutex();
  return std::unique_lock(*busMu);
}

std::vector<Device> Rescan() {
  const Api& a = api();
  // Both refresh calls run before usb_get_busses, so the list that is read reflects devices
  // plugged in since the last scan.
  a.usb_find_busses();
  a.usb_find_devices();
  std::vector<Device> out;
  for (auto& r : platform::libusb0::ReadBusList(a.usb_get_busses())) {
    out.push_back(Device{r.ptr, std::move(r.filename), r.vendor, r.product, r.iProduct, r.iSerial, r.numConfig});
  }
  return out;
}

std::string LastError() {
  const char* p = api().usb_strerror();
  if (!p) return "";
  // strnlen caps the message at 512 bytes in case the library's text has no terminator.
  return std::string(p, strnlen(p, 512));
}

int TimeoutCode() { return platform::libusb0::kTimeoutCode; }

// For example, vendor 0x1234 and product 0xab give "1234:00ab (" followed by the filename and ")".
std::string Device::String() const { return fmt::format("{:04x}:{:04x} ({})", Vendor, Product, Filename); }

util::Result<Handle> Open(const Device& d) {
  usb_dev_handle* h = api().usb_open(reinterpret_cast<usb_device*>(d.ptr));
  // On failure the Result holds an empty Handle whose h_ is 0.
  if (!h) return {Handle(), util::Errorf("usb_open: {}", LastError())};
  Handle out;
  out.h_ = reinterpret_cast<uintptr_t>(h);
  return {std::move(out), {}};
}

// The handle already held is closed before it is overwritten. The self-move check keeps a handle
// from closing itself.
Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    Close();
    h_ = o.h_;
    o.h_ = 0;
  }
  return *this;
}

void Handle::Close() {
  // Resetting h_ to 0 below makes a second Close do nothing.
  if (!h_) return;
  api().usb_close(native(h_));
  h_ = 0;
}

util::Result<int> Handle::Control(int requestType, int request, int value, int index, std::span<uint8_t> data,
                                  int timeoutMs) const {
  // An empty span passes a null buffer with a length of 0.
  char* buf = data.empty() ? nullptr : reinterpret_cast<char*>(data.data());
  int r = api().usb_control_msg(native(h_), requestType, request, value, index, buf, static_cast<int>(data.size()),
                                timeoutMs);
  // The negative code is returned along with the error, so callers can compare it with
  // TimeoutCode().
  if (r < 0) return {r, util::Errorf("control {:02x}/{:02x}: {} {}", requestType, request, r, LastError())};
  return {r, {}};
}

util::Error Handle::SetConfiguration(int value) const {
  int r = api().usb_set_configuration(native(h_), value);
  if (r < 0) return util::Errorf("set_configuration({}): {} {}", value, r, LastError());
  return {};
}

util::Error Handle::ClaimInterface(int iface) const {
  int r = api().usb_claim_interface(native(h_), iface);
  // This refusal code maps to the fixed ErrEINVAL instead of a formatted message.
  if (r == platform::libusb0::kClaimRefusedCode) return ErrEINVAL;
  if (r < 0) return util::Errorf("claim_interface({}): {} {}", iface, r, LastError());
  return {};
}

void Handle::ReleaseInterface(int iface) const { api().usb_release_interface(native(h_), iface); }

void Handle::ClearHalt(int endpoint) const { api().usb_clear_halt(native(h_), static_cast<unsigned>(endpoint)); }

// Returns the library's raw count or negative code with no error object. Callers compare it with
// TimeoutCode() themselves.
int Handle::BulkRead(int endpoint, std::span<uint8_t> buf, int timeoutMs) const {
  char* p = buf.empty() ? nullptr : reinterpret_cast<char*>(buf.data());
  return api().usb_bulk_read(native(h_), endpoint, p, static_cast<int>(buf.size()), timeoutMs);
}

util::Result<int> Handle::BulkWrite(int endpoint, std::span<const uint8_t> data, int timeoutMs) const {
  const char* p = data.empty() ? nullptr : reinterpret_cast<const char*>(data.data());
  int r = api().usb_bulk_write(native(h_), endpoint, p, static_cast<int>(data.size()), timeoutMs);
  if (r < 0) return {r, util::Errorf("bulk_write: {} {}", r, LastError())};
  return {r, {}};
}

std::string Handle::StringSimple(int index) const {
  // String index 0 means the device has no such string, so the library is not asked.
  if (index == 0) return "";
  char buf[256] = {};
  int r = api().usb_get_string_simple(native(h_), index, buf, sizeof buf);
  if (r <= 0) return "";
  // The library's count is not trusted beyond the buffer it was given.
  size_t n = std::min<size_t>(static_cast<size_t>(r), sizeof buf);
  while (n > 0 && (buf[n - 1] == '\0' || buf[n - 1] == ' ')) --n;
  // The device chose these bytes; they reach log lines and the console.
  return util::DeviceText(std::string_view(buf, n));
}

}  // namespace lu0
