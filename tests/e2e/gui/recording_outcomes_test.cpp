// What the pages are told about a recording of the real program with the
// test source: the final file when it was made; on a disk that fills, that the
// rest is lost while the recording runs, then where the raw files were kept;
// and a start on the full disk refused with its reason.
#include <algorithm>

#include "gui_process.h"
#include "support/h264_clip.h"
#include "support/recorder_probe.h"

namespace {

using namespace guiprocess;

const std::string kSaved = "ذخیره شد: ";
const std::string kNoLongerWritten = "ضبط دیگر نوشته نمی‌شود (آنچه تا اینجا ضبط شده می‌ماند): ";
const std::string kRawFilesKept = "فایل نهایی ساخته نشد؛ فایل‌های خام ماندند: ";

// The next toast's text; statuses meanwhile go to `last`.
std::string NextToast(Page& page, nlohmann::json& last) {
  for (;;) {
    auto f = page.Next(testsupport::kWaitLimit);
    if (!f) return "(no toast)";
    if (f->opcode() != 1) continue;
    auto j = nlohmann::json::parse(f->text(), nullptr, false);
    if (j.value("type", "") == "status") last = j;
    if (j.value("type", "") == "toast") return j.value("text", "");
  }
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Gui, RecordingOutcomesAreSaidAsTheyAre) {
  if (testsupport::RanInOwnNamespaces()) return;
  Env source = TestSource();
  ASSERT_FALSE(source.empty());
  auto p = Start(source);
  Page control("/ws?control=1");
  ASSERT_TRUE(control.ok());
  // The next status, an empty object when none came.
  auto nextStatus = [&] {
    auto s = control.NextStatus();
    return s.is_object() ? s : nlohmann::json::object();
  };
  nlohmann::json last = nlohmann::json::object();
  for (int i = 0; i < 10 && last.value("state", "") != "streaming"; ++i) last = nextStatus();
  ASSERT_EQ(last.value("state", ""), "streaming");

  // With room on the disk: the final file, and the toast names it.
  ASSERT_EQ(Body(Request("POST", "/api/record")), "ok");
  for (int i = 0; i < 10 && last.value("recBytes", 0) == 0; ++i) last = nextStatus();
  ASSERT_GT(last.value("recBytes", 0), 0);
  ASSERT_EQ(Body(Request("POST", "/api/record")), "ok");
  std::string toast = NextToast(control, last);
  ASSERT_TRUE(StartsWith(toast, kSaved)) << toast;
  fs::path saved = toast.substr(kSaved.size());
  EXPECT_EQ(saved.extension(), ".mp4");
  EXPECT_TRUE(fs::exists(saved)) << saved;

  // The recordings folder becomes a disk that the recording fills.
  const fs::path folder = saved.parent_path();
  ASSERT_TRUE(testsupport::MountSmallDisk(folder.string(), 512 * 1024));
  ASSERT_EQ(Body(Request("POST", "/api/record")), "ok");
  toast = NextToast(control, last);
  ASSERT_TRUE(StartsWith(toast, kNoLongerWritten)) << toast;
  EXPECT_NE(toast.find(": write: No space left on device"), std::string::npos) << toast;
  EXPECT_EQ(nextStatus().value("recording", false), true);  // the recording runs on
  ASSERT_EQ(Body(Request("POST", "/api/record")), "ok");
  toast = NextToast(control, last);
  ASSERT_TRUE(StartsWith(toast, kRawFilesKept)) << toast;
  const std::string kept = toast.substr(kRawFilesKept.size());
  ASSERT_TRUE(kept.size() > 9 && kept.compare(kept.size() - 9, 9, ".video.ts") == 0) << kept;
  EXPECT_TRUE(p->WaitForErr("[ERROR] could not make the final file; raw files kept")) << p->Err();

  // What went in before the disk filled is all there, in whole units: the
  // WAV header counts the sound in the file.
  const std::string base = kept.substr(0, kept.size() - 9);
  const std::string wav = testsupport::ReadFile(base + ".audio.wav");
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(Le32(wav, 4), wav.size() - 8);
  EXPECT_EQ(Le32(wav, 40), wav.size() - 44);
  EXPECT_EQ((wav.size() - 44) % 4, 0u);
  auto probe = testsupport::CountVideoFrames(kept);
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_TRUE(probe.err.empty()) << probe.err;
  EXPECT_GT(std::atoi(probe.out.c_str()), 0) << probe.out;

  // On the full disk a recording does not start: the files it made stay,
  // empty, beside the earlier ones.
  const auto before = Entries(folder);
  std::string answer = Request("POST", "/api/record");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 500 Internal Server Error") << answer;
  EXPECT_NE(Body(answer).find(base.substr(0, base.rfind('/') + 1)), std::string::npos) << Body(answer);
  EXPECT_NE(Body(answer).find("No space left on device"), std::string::npos) << Body(answer);
  const auto after = Entries(folder);
  EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()));
  EXPECT_GT(after.size(), before.size());
  for (const auto& name : after) {
    if (!std::binary_search(before.begin(), before.end(), name)) EXPECT_EQ(fs::file_size(folder / name), 0u) << name;
  }
  EXPECT_FALSE(nextStatus().value("recording", true));

  p->Interrupt();
  EXPECT_EQ(p->Finish(), 0);
  const std::string log = p->Err();
  size_t first = log.find("[ERROR] recording: ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("[ERROR] recording: ", first + 1), std::string::npos) << "logged once";
}

}  // namespace
