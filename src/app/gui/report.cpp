/*
 * Builds and sends error reports. reportError passes automatic reports through accept, which
 * checks a settings switch, a repeat interval per kind and text, and a total cap. Accepted reports
 * go to a worker thread, which waits the configured delay and packs the text, device, version and
 * log tail into JSON. The worker posts that JSON to each base URL in turn until one answers. The
 * log tail is cut at a line start and rid of invalid UTF-8.
 */
#include "app/gui/report.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "app/common/version.h"
#include "platform/file.h"
#include "xlog/xlog.h"

namespace app {

namespace {

// The length of the valid UTF-8 sequence at the start of s, or 0.
size_t validSequence(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // s must be non-empty; the only caller loops while it is.
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 are refused because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    // F4 with a second byte of 0x90 or more would go beyond U+10FFFF.
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  // Stray continuation bytes (0x80–0xBF) and F5–FF start no sequence.
  return 0;
}

std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  bool inRun = false;
  while (!s.empty()) {
    size_t n = validSequence(s);
    if (n == 0) {
      // A run of bad bytes yields a single '?': "a\xFF\xFEb" becomes "a?b".
      if (!inRun) out += '?';
      inRun = true;
      s.remove_prefix(1);
      continue;
    }
    inRun = false;
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

// The libcurl write callback claims every byte so the transfer goes on; the reply body is dropped.
size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// The answer when no report can leave this build, naming the log to send
// instead: one of the program's texts, whose English the pages give.
constexpr std::string_view kNoReportService =
    "این نسخه گزارش خطا نمی‌فرستد؛ برای گزارش مشکل، فایل گزارش برنامه را خودتان بفرستید: ";

}  // namespace

std::vector<std::string> configuredReportUrls() {
  std::vector<std::string> out;
  // Entries are split on ';' and empty ones are skipped: "a;;b;" gives {"a", "b"}.
  std::string_view list = CORVANE_REPORT_URLS;
  while (!list.empty()) {
    auto semi = list.find(';');
    if (!list.substr(0, semi).empty()) out.emplace_back(list.substr(0, semi));
    list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
  }
  return out;
}

std::string logTail(const std::string& path, size_t n) {
  auto f = platform::File::Open(path, platform::File::Mode::Read);
  if (f.err) return "";
  auto size = f.value.Size();
  if (!size) return "";
  // Example: a 5000-byte log with n 2000 is read from offset 3000.
  uint64_t start = *size > n ? *size - n : 0;
  // Only the tail is read: the log may be many times its size.
  std::string text(static_cast<size_t>(*size - start), '\0');
  size_t got = 0;
  while (got < text.size()) {
    // Reads repeat because a read may return fewer bytes than asked.
    long r = f.value.ReadAt(text.data() + got, text.size() - got, start + got);
    if (r < 0) return "";
    if (r == 0) break;  // the file was cut meanwhile
    got += static_cast<size_t>(r);
  }
  text.resize(got);
  // Starting mid-file, the text up to the first newline may be a cut line and is dropped; with no
  // newline everything is kept.
  if (start > 0) {
    auto lf = text.find('\n');
    if (lf != std::string::npos) text.erase(0, lf + 1);
  }
  return replaceInvalidUtf8(text);
}

std::string reportDocument(const std::string& kind, const std::string& text, const std::string& device, bool manual,
                           const std::string& log) {
  nlohmann::json doc = {{"device", device}, {"err", text},           {"kind", kind},    {"log", log},
                        {"manual", manual ? "1" : "0"}, {"os", "linux/amd64"}, {"ver", kVersion}};
  // The replace handler swaps invalid UTF-8 in the other fields instead of throwing from dump.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

reporter::reporter(reportConfig cfg, std::shared_ptr<settingsStore> settings)
    : cfg_(std::move(cfg)), settings_(std::move(settings)) {
  static std::once_flag curlReady;
  // libcurl's global setup runs once per process, however many reporters are made.
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

util::Error reporter::unavailable() const {
  if (!cfg_.baseUrls.empty()) return {};
  return util::Error(std::string(kNoReportService) + cfg_.logPath);
}

bool reporter::accept(const std::string& kind, const std::string& text) {
  // Without a settings store the switch is not consulted.
  if (settings_ && !settings_->boolean("sendReports")) return false;
  std::lock_guard lock(mu_);
  auto now = cfg_.now();
  std::string key = kind + "|" + text;
  auto it = lastReport_.find(key);
  // A key seen within the repeat interval is refused. Only accepted reports count toward
  // kMaxAutomatic, and a refusal does not renew the key's time.
  if ((it != lastReport_.end() && now - it->second < cfg_.timings.repeat) || reportCount_ >= kMaxAutomatic)
    return false;
  lastReport_[key] = now;
  ++reportCount_;
  return true;
}

void reporter::reportError(const std::string& kind, const std::string& text, const std::string& device, bool manual) {
  // Manual reports skip accept altogether: no switch, interval or cap applies to them.
  if (!manual && !accept(kind, text)) return;
  if (cfg_.baseUrls.empty()) {
    // exchange makes this line appear only once per reporter.
    if (!toldNoService_.exchange(true)) xlog::Info("this build sends no error reports (it has no report service)");
    return;
  }
  // The strings are captured as copies, so the worker does not depend on the caller's arguments.
  senders_.start([this, kind, text, device, manual] {
    try {
      send(kind, text, device, manual);
    } catch (const std::exception& e) {
      xlog::Errorf("error report: {}", e.what());
    }
  });
}

void reporter::send(const std::string& kind, const std::string& text, const std::string& device, bool manual) {
  std::this_thread::sleep_for(cfg_.timings.delay);
  std::string doc = reportDocument(kind, text, device, manual, logTail(cfg_.logPath, kLogTail));
  std::string agent = std::string("User-Agent: ") + kProductName + "/" + kVersion;
  for (const auto& base : cfg_.baseUrls) {
    CURL* curl = curl_easy_init();
    if (!curl) continue;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, agent.c_str());
    std::string url = base + "/v1/report";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Plain HTTP is allowed only when allowHttp is set.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, cfg_.allowHttp ? "http,https" : "https");
    // NOSIGNAL keeps libcurl's timeouts from using signals, which matters on worker threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(cfg_.timings.exchange.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, doc.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(doc.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Any answer at all means the service was reached.
    if (rc == CURLE_OK && status > 0) {
      xlog::Infof("error report sent ({}, HTTP {})", kind, status);
      return;
    }
  }
  // Reached only when every URL failed or none produced a handle.
  xlog::Warn("error report could not be sent");
}

}  // namespace app
