#include "app/gui/screenshot_store.h"

#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/file.h"

namespace app {

namespace fs = std::filesystem;

namespace {

constexpr size_t kSignatureSize = 8;
constexpr size_t kChunk = 65536;
// Tries of a free name before giving up: far more screenshots than one
// millisecond can bring.
constexpr int kNameTries = 1000;

// Reads up to `limit` bytes in pieces of at most kChunk and hands each to
// `take`; stops at the end of the body.
util::Error readBody(BodyStream& body, uint64_t limit, const std::function<util::Error(std::string_view)>& take) {
  std::vector<char> buf(kChunk);
  uint64_t done = 0;
  while (done < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, limit - done));
    auto got = body.Read(buf.data(), want);
    if (got.err) return got.err;
    if (got.value == 0) return {};
    done += got.value;
    if (auto err = take({buf.data(), got.value})) return err;
  }
  return {};
}

// The first bytes, as many as the signature needs or the body has.
util::Result<std::string> readSignature(BodyStream& body, uint64_t limit) {
  std::string head;
  char buf[kSignatureSize];
  while (head.size() < kSignatureSize && head.size() < limit) {
    size_t want = std::min<uint64_t>(kSignatureSize - head.size(), limit - head.size());
    auto got = body.Read(buf, want);
    if (got.err) return {head, got.err};
    if (got.value == 0) break;
    head.append(buf, got.value);
  }
  return {head, {}};
}

bool isPng(const std::string& head) { return head.size() >= kSignatureSize && head.compare(1, 3, "PNG") == 0; }

util::Result<std::pair<platform::File, std::string>> createFree(const std::string& dir, const platform::LocalTime& t) {
  util::Error last;
  for (int attempt = 1; attempt <= kNameTries; ++attempt) {
    std::string path = (fs::path(dir) / screenshotName(t, attempt)).string();
    auto opened = platform::File::Open(path, platform::File::Mode::CreateExclusive);
    if (!opened.err) return {{std::move(opened.value), path}, {}};
    std::error_code ec;
    if (!fs::exists(path, ec)) return {{}, opened.err};
    last = opened.err;
  }
  return {{}, last};
}

}  // namespace

std::string screenshotName(const platform::LocalTime& t, int attempt) {
  std::string suffix = attempt > 1 ? fmt::format("-{}", attempt) : "";
  return fmt::format("Corvane-{:04}{:02}{:02}-{:02}{:02}{:02}-{:03}{}.png", t.year, t.month, t.day, t.hour, t.minute,
                     t.second, t.millisecond, suffix);
}

util::Result<std::string> storeScreenshot(BodyStream& body, uint64_t limit, const std::string& dir,
                                          const platform::LocalTime& t) {
  auto head = readSignature(body, limit);
  if (head.err) return {{}, head.err};
  if (!isPng(head.value)) {
    auto rest = readBody(body, limit - head.value.size(), [](std::string_view) { return util::Error(); });
    return {{}, rest ? rest : util::Error("not a PNG image")};
  }
  auto created = createFree(dir, t);
  if (created.err) return {{}, created.err};
  auto& [file, path] = created.value;
  util::Error err = file.WriteAll(head.value);
  if (!err) err = readBody(body, limit - head.value.size(), [&](std::string_view piece) { return file.WriteAll(piece); });
  file.Close();
  if (err) {
    std::error_code ec;
    fs::remove(path, ec);  // a half image is of no use
    return {{}, err};
  }
  return {path, {}};
}

}  // namespace app
