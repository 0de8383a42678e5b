// Captures in the windowed application: the test source through the real
// program to a viewer page, and recordings finished at quit.
#include <atomic>

#include "app/feed/test_source.h"
#include "app/gui/gui_app.h"
#include "gui_process.h"
#include "platform/processes.h"
#include "support/h264_clip.h"
#include "support/recorder_probe.h"
#include "support/run_process.h"

namespace {

using namespace guiprocess;

// The files left anywhere under the folder whose names end in one of the suffixes.
std::vector<std::string> FilesEndingIn(const fs::path& top, std::initializer_list<std::string_view> suffixes) {
  std::vector<std::string> out;
  if (!fs::exists(top)) return out;
  for (auto& e : fs::recursive_directory_iterator(top)) {
    std::string name = e.path().filename().string();
    for (auto s : suffixes)
      if (name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) out.push_back(name);
  }
  return out;
}

TEST_F(Gui, TestSourceStreamsToAViewerThatDecodesItAndQuitLeavesNothingBehind) {
  if (testsupport::RanInOwnNamespaces()) return;
  Env source = TestSource();
  ASSERT_FALSE(source.empty());

  auto p = Start(source);
  Page control("/ws?control=1");
  ASSERT_TRUE(control.ok());
  std::vector<std::string> states;
  nlohmann::json streaming;
  for (int i = 0; i < 10 && streaming.is_null(); ++i) {
    auto s = control.NextStatus();
    ASSERT_FALSE(s.is_null());
    states.push_back(s["state"]);
    if (s["state"] == "streaming") streaming = s;
  }
  ASSERT_FALSE(streaming.is_null());
  for (const auto& s : states) EXPECT_TRUE(s == "connecting" || s == "streaming") << s;
  EXPECT_EQ(streaming["device"]["name"], "iPhone (test)");
  EXPECT_EQ(streaming["version"], "0.9.0");
  // The frames counted since the statistics' last look: as few as one on a
  // busy machine, which may play the clip slower than its rate.
  EXPECT_GT(streaming["fps"].get<double>(), 0);

  // A viewer gets the cached group of pictures and then live frames; what it
  // received decodes.
  Page viewer("/ws");
  ASSERT_TRUE(viewer.ok());
  std::string video;
  int frames = 0, sound = 0;
  while (frames < 45) {
    auto f = viewer.Next();
    ASSERT_TRUE(f);
    if (f->opcode() != 2 || f->payload.size() < 10) continue;
    if (f->payload[0] == 2) ++sound;
    if (f->payload[0] != 1) continue;
    if (frames == 0) {
      EXPECT_EQ(f->payload[1], 1) << "the first frame a viewer gets is a key frame";
    }
    video.append(f->payload.begin() + 10, f->payload.end());
    ++frames;
  }
  EXPECT_GT(sound, 0);
  testsupport::WriteFile(dir / "received.h264", video);
  auto probe = testsupport::CountVideoFrames((dir / "received.h264").string());
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out, "45\n") << probe.err;
  EXPECT_TRUE(probe.err.empty()) << probe.err;

  p->Interrupt();
  EXPECT_EQ(p->Finish(), 0);
  EXPECT_NE(p->Err().find("[INFO] bye"), std::string::npos) << p->Err();
  // Only this test is left in the namespace, and no temporary file.
  std::vector<std::string> others;
  for (const auto& proc : platform::ListOwnProcesses())
    if (proc.pid != platform::CurrentProcessId()) others.push_back(proc.name);
  EXPECT_TRUE(others.empty()) << others[0];
  EXPECT_TRUE(FilesEndingIn(dir.path(), {".tmp", ".ts", ".wav"}).empty());
}

// A recording stopped just before quit is still being finished when the
// quit comes: quit waits for its final file. The ffmpeg that finishes it
// starts only once the test has seen the recording being saved.
TEST(GuiRecording, QuitWaitsForARecordingThatIsStillBeingSaved) {
  testsupport::TempDir dir;
  const fs::path gate = dir / "go", ffmpeg = dir / "ffmpeg";
  testsupport::WriteFile(ffmpeg, "#!/bin/sh\nwhile [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done\nexec " +
                                     platform::LookPath("ffmpeg") + " \"$@\"\n");
  fs::permissions(ffmpeg, fs::perms::owner_all);
  testsupport::H264ClipOptions o;
  o.frames = 90;
  o.gop = 30;
  const testsupport::H264Clip* clip = nullptr;
  ASSERT_NO_FATAL_FAILURE(clip = testsupport::MakeH264Clip(o));

  app::guiEnv env;
  env.feed = std::make_shared<app::hub>();
  env.settings = app::loadSettings((dir / "settings.json").string());
  env.settings->merge({{"recQuality", "medium"}});  // re-encoded: finishing takes a while
  env.sink = std::make_shared<app::avSink>();
  env.windows = std::make_shared<app::NoWindows>();
  // The recording's clock moves on 5 ms with each frame, whatever the machine's pace.
  std::atomic<int64_t> clockUs{app::defaultRecorderEnv().nowUs()};
  env.startRecorder = [&](const app::hub& h, const app::recOptions& opts, std::function<void(const util::Error&)>) {
    auto r = app::defaultRecorderEnv();
    r.nowUs = [&clockUs] { return clockUs.load(); };
    r.folder = dir.str();
    r.findFFmpeg = [&] { return ffmpeg.string(); };
    return app::startRecorder(h, opts, r);
  };
  app::guiApp gui(env);
  ASSERT_FALSE(gui.toggleRecord());
  for (size_t i = 0; i < clip->accessUnitsAnnexB.size(); ++i) {
    util::Bytes au{std::vector<uint8_t>(clip->accessUnitsAnnexB[i])};
    gui.recordVideo(au, i % 30 == 0);
    clockUs += 5000;
  }
  ASSERT_FALSE(gui.toggleRecord());  // finishing goes on in the background
  EXPECT_TRUE(gui.status()["saving"]);
  testsupport::WriteFile(gate, "");
  gui.finishRecordings();
  EXPECT_FALSE(gui.status()["saving"]);
  auto finals = FilesEndingIn(dir.path(), {".mp4"});
  ASSERT_EQ(finals.size(), 1u);
  auto probe = testsupport::RunProcess("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of",
                                                   "csv=p=0", (dir / finals[0]).string()});
  EXPECT_EQ(probe.out, "h264\n") << probe.err;
  EXPECT_TRUE(FilesEndingIn(dir.path(), {".ts", ".wav"}).empty());
  // Once quit has begun, no recording starts.
  EXPECT_EQ(gui.toggleRecord().Message(), "the application is quitting");
}

}  // namespace
