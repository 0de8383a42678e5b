// What the pages are told at the end of a recording of the real program: the
// final file when it was made; on a disk that fills, that the rest is lost,
// then, once the recording has ended by itself, every raw file kept; a
// recording whose folder went, lost and why; a start on the full disk refused
// with its reason; and, with no phone, that nothing was recorded.
#include <algorithm>

#include "app/gui/gui_app.h"
#include "gui_process.h"
#include "support/h264_clip.h"
#include "support/media_recording.h"
#include "support/recorder_probe.h"
#include "support/threads_refused.h"

namespace {

using namespace guiprocess;

const std::string kSaved = "ذخیره شد: ";
const std::string kNoLongerWritten = "ضبط دیگر نوشته نمی‌شود (آنچه تا اینجا ضبط شده می‌ماند): ";
const std::string kRawFilesKept = "فایل نهایی ساخته نشد؛ فایل‌های خام ماندند: ";
const std::string kLost = "ضبط از دست رفت: ";
const std::string kNothingRecorded = "چیزی ضبط نشد: از گوشی تصویری نیامد";

// The next toast's text; statuses meanwhile go to `last`. Statuses come
// every second: the limit is for the toast, not for each message.
std::string NextToast(Page& page, nlohmann::json& last) {
  const auto until = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto f = left.count() > 0 ? page.Next(left) : std::nullopt;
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
  auto recordUntilWritten = [&] {
    ASSERT_EQ(Body(Request("POST", "/api/record")), "ok");
    for (int i = 0; i < 10 && last.value("recBytes", 0) == 0; ++i) last = nextStatus();
    ASSERT_GT(last.value("recBytes", 0), 0);
  };

  // With room on the disk: the final file, and the toast names it.
  ASSERT_NO_FATAL_FAILURE(recordUntilWritten());
  ASSERT_EQ(Body(Request("POST", "/api/record")), "ok");
  std::string toast = NextToast(control, last);
  ASSERT_TRUE(StartsWith(toast, kSaved)) << toast;
  fs::path saved = toast.substr(kSaved.size());
  EXPECT_EQ(saved.extension(), ".mp4");
  EXPECT_TRUE(fs::exists(saved)) << saved;
  const fs::path folder = saved.parent_path();

  // The folder goes while a recording runs: nothing of it is said to be kept.
  ASSERT_NO_FATAL_FAILURE(recordUntilWritten());
  fs::remove_all(folder);
  ASSERT_EQ(Body(Request("POST", "/api/record")), "ok");
  toast = NextToast(control, last);
  EXPECT_TRUE(StartsWith(toast, kLost + "its files were removed while it ran (")) << toast;
  EXPECT_NE(toast.find(folder.string() + "/Corvane-"), std::string::npos) << toast;
  EXPECT_FALSE(fs::exists(folder));

  // The recordings folder becomes a disk that the recording fills. The
  // recording ends by itself, as a stopped one does.
  fs::create_directories(folder);
  ASSERT_TRUE(testsupport::MountSmallDisk(folder.string(), 512 * 1024));
  ASSERT_EQ(Body(Request("POST", "/api/record")), "ok");
  toast = NextToast(control, last);
  ASSERT_TRUE(StartsWith(toast, kNoLongerWritten)) << toast;
  EXPECT_NE(toast.find(": write: No space left on device"), std::string::npos) << toast;
  for (int i = 0; i < 10 && last.value("recording", true); ++i) last = nextStatus();
  EXPECT_FALSE(last.value("recording", true));
  EXPECT_TRUE(last.value("saving", false));
  toast = NextToast(control, last);
  ASSERT_TRUE(StartsWith(toast, kRawFilesKept)) << toast;
  const std::string kept = toast.substr(kRawFilesKept.size());
  const std::string base = kept.substr(0, kept.find(".video.ts"));
  EXPECT_EQ(kept, base + ".video.ts, " + base + ".audio.wav");
  EXPECT_TRUE(p->WaitForErr("[ERROR] could not make the final file; raw files kept")) << p->Err();

  // What went in before the disk filled is all there, in whole units: the
  // WAV header counts the sound in the file.
  const std::string wav = testsupport::ReadFile(base + ".audio.wav");
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(Le32(wav, 4), wav.size() - 8);
  EXPECT_EQ(Le32(wav, 40), wav.size() - 44);
  EXPECT_EQ((wav.size() - 44) % 4, 0u);
  auto probe = testsupport::CountVideoFrames(base + ".video.ts");
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_TRUE(probe.err.empty()) << probe.err;
  EXPECT_GT(std::atoi(probe.out.c_str()), 0) << probe.out;

  // On the full disk a recording does not start: the files it made stay,
  // empty, beside the earlier ones.
  const auto before = Entries(folder);
  std::string answer = Request("POST", "/api/record");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 500 Internal Server Error") << answer;
  EXPECT_NE(Body(answer).find(folder.string() + "/"), std::string::npos) << Body(answer);
  EXPECT_NE(Body(answer).find("No space left on device"), std::string::npos) << Body(answer);
  const auto after = Entries(folder);
  EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()));
  EXPECT_GT(after.size(), before.size());
  for (const auto& name : after) {
    if (!std::binary_search(before.begin(), before.end(), name)) {
      EXPECT_EQ(fs::file_size(folder / name), 0u) << name;
    }
  }
  EXPECT_FALSE(nextStatus().value("recording", true));

  p->Interrupt();
  EXPECT_EQ(p->Finish(), 0);
  const std::string log = p->Err();
  size_t first = log.find("[ERROR] recording: ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("[ERROR] recording: ", first + 1), std::string::npos) << "logged once";
}

// REC with no phone connected: the recording runs, gets no picture, and ends
// saying so, with no file left behind and the cause in the log.
TEST_F(Gui, ARecordingWithoutAPhoneSaysNothingWasRecorded) {
  if (testsupport::RanInOwnNamespaces()) return;
  auto p = Start();
  Page control("/ws?control=1");
  ASSERT_TRUE(control.ok());
  ASSERT_EQ(Body(Request("POST", "/api/record")), "ok");
  nlohmann::json last = nlohmann::json::object();
  for (int i = 0; i < 10 && !last.value("recording", false); ++i) last = control.NextStatus();
  ASSERT_TRUE(last.value("recording", false));
  ASSERT_EQ(Body(Request("POST", "/api/record")), "ok");
  EXPECT_EQ(NextToast(control, last), kNothingRecorded);
  EXPECT_TRUE(Entries(dir / "home" / "Videos" / "Corvane").empty());
  p->Interrupt();
  EXPECT_EQ(p->Finish(), 0);
  EXPECT_NE(p->Err().find("[ERROR] nothing was recorded: no key frame arrived and no sound"), std::string::npos)
      << p->Err();
  EXPECT_EQ(p->Err().find("ffmpeg not found"), std::string::npos) << p->Err();
}

// A recording stopped when no thread can be had for its finishing is finished
// on the caller's thread, and quit, which waits for it, still ends.
TEST(GuiRecording, WithoutAThreadToFinishItARecordingIsFinishedAtOnce) {
  testsupport::TempDir dir;
  testsupport::H264ClipOptions o;
  o.frames = 30;
  o.gop = 30;
  const testsupport::H264Clip* clip = nullptr;
  ASSERT_NO_FATAL_FAILURE(clip = testsupport::MakeH264Clip(o));

  app::guiEnv env;
  env.feed = std::make_shared<app::hub>();
  env.settings = app::loadSettings((dir / "settings.json").string());
  env.sink = std::make_shared<app::avSink>();
  env.windows = std::make_shared<app::NoWindows>();
  const fs::path recordings = dir / "recordings";
  fs::create_directory(recordings);
  env.startRecorder = [&](const app::hub& h, const app::recOptions& opts, std::function<void(const util::Error&)>) {
    auto r = app::defaultRecorderEnv();
    r.folder = recordings.string();
    return app::startRecorder(h, opts, r);
  };
  testsupport::LogCapture log;
  app::guiApp gui(env);
  ASSERT_FALSE(gui.toggleRecord());
  for (size_t i = 0; i < clip->accessUnitsAnnexB.size(); ++i)
    gui.recordVideo(util::Bytes{std::vector<uint8_t>(clip->accessUnitsAnnexB[i])}, i == 0);
  util::Error stopped;
  {
    testsupport::ThreadsRefused refused;
    ASSERT_NO_THROW(stopped = gui.toggleRecord());
  }
  EXPECT_FALSE(stopped);
  EXPECT_EQ(log.Count("[ERROR] recording: no thread to finish it in the background"), 1u) << log.Text();
  ASSERT_FALSE(gui.status()["saving"]);
  gui.finishRecordings();
  auto files = Entries(recordings);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::path(files[0]).extension(), ".mp4");
  auto probe = testsupport::CountVideoFrames((recordings / files[0]).string());
  EXPECT_EQ(probe.out, "30\n") << probe.err;
}

}  // namespace
