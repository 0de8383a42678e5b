// The console run's WAV file at the finish: its header once the writer is
// done, and closed in any case, also behind a write that is blocked in it,
// which leaves the file without what was queued behind that write.
#include "app/console/file_target.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "support/media_recording.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

// A FIFO at the path, opened at both ends: a pipe's two ends open together.
struct OpenFifo {
  platform::File writeEnd, readEnd;
};
OpenFifo MakeFifo(const std::string& path) {
  OpenFifo fifo;
  EXPECT_EQ(testsupport::RunProcess("mkfifo", {path}).status, 0);
  auto reading = std::async(std::launch::async, [&] { return platform::File::Open(path, platform::File::Mode::Read); });
  auto [file, err] = platform::File::Open(path, platform::File::Mode::Truncate);
  EXPECT_FALSE(err) << err.Message();
  // Without a writer the reading open would wait for ever; one open for both
  // reading and writing counts as a writer and never waits itself.
  const platform::File standIn(err ? ::open(path.c_str(), O_RDWR | O_CLOEXEC) : -1);
  auto [reader, readErr] = reading.get();
  EXPECT_FALSE(readErr) << readErr.Message();
  fifo.writeEnd = std::move(file);
  fifo.readEnd = std::move(reader);
  return fifo;
}

TEST(CompleteWav, HeaderOnceTheWriterIsDone) {
  testsupport::TempDir dir;
  const std::string path = (dir / "a.wav").string();
  auto [file, err] = platform::File::Open(path, platform::File::Mode::Truncate);
  ASSERT_FALSE(err) << err.Message();
  auto f = std::make_shared<platform::File>(std::move(file));
  ASSERT_FALSE(f->WriteAll(std::string(44, '\0')));
  auto target = std::make_shared<app::fileTarget>(f, false);
  auto writer = app::newAsyncWriter("audio-file", target, 16, false);
  writer->Write(util::Bytes::Copy(std::string(1000, 'a')));
  writer->Write(util::Bytes::Copy(std::string(600, 'b')));
  writer->Close();
  EXPECT_TRUE(target->fileOpen());  // the writer leaves the file to the finish
  app::completeWav(path, *target, *writer, testsupport::kWaitLimit);
  EXPECT_FALSE(target->fileOpen());
  std::string wav = testsupport::ReadFile(path);
  ASSERT_EQ(wav.size(), 44u + 1600);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(Le32(wav, 40), 1600u);
  EXPECT_EQ(wav.substr(44), std::string(1000, 'a') + std::string(600, 'b'));
  EXPECT_TRUE(app::runFileComplete(path, *target, *writer));
}

// The file is a pipe that nobody reads yet: the writer's thread blocks in it.
TEST(CompleteWav, ABlockedWriteClosesTheFileWhenItReturns) {
  testsupport::TempDir dir;
  const std::string fifo = (dir / "a.wav").string();
  auto [file, reader] = MakeFifo(fifo);
  ASSERT_FALSE(HasFailure());
  auto f = std::make_shared<platform::File>(std::move(file));
  ASSERT_FALSE(f->WriteAll(std::string(44, '\0')));

  auto target = std::make_shared<app::fileTarget>(f, false);
  app::WriterTimings t;
  t.closeWait = 50ms;
  auto writer = app::newAsyncWriter("audio-file", target, 16, false, t);
  const std::string chunk(1 << 20, 'a');  // more than a pipe holds
  writer->Write(util::Bytes::Copy(chunk));
  writer->Write(util::Bytes::Copy(chunk));
  writer->Close();  // gives up on the blocked thread
  testsupport::LogCapture log;
  app::completeWav(fifo, *target, *writer, 50ms);
  EXPECT_FALSE(writer->finished());
  EXPECT_EQ(log.Count("the audio writer is still busy; the WAV header is not written"), 1u);
  EXPECT_TRUE(target->fileOpen());  // never closed under the write in progress
  // The second chunk never reached the file: the run has lost it.
  EXPECT_FALSE(app::runFileComplete(fifo, *target, *writer));
  EXPECT_EQ(log.Count("cannot write " + fifo + ": its writes did not finish in time; what was still queued is lost"), 1u);

  // Drained, the write returns and closes the file: the reader meets the end.
  auto drained = std::async(std::launch::async, [&reader] {
    std::string all;
    platform::ReadToEnd(reader, [&](std::string_view piece) { all.append(piece); });
    return all;
  });
  if (drained.wait_for(testsupport::kWaitLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the file stayed open after the blocked write returned";
    target->closeFile();
  }
  std::string all = drained.get();
  // The whole write that was under way, no header, and nothing written after.
  EXPECT_EQ(all.size(), 44u + chunk.size());
  EXPECT_EQ(all.substr(0, 44), std::string(44, '\0'));
}

// A FIFO whose reader stops reading: once nothing has been taken for the
// stall wait, the writer drops what finds its queue full, and the finish names
// the file even though every write it kept went through.
TEST(RunFiles, AFileWhoseWriterDroppedPiecesIsNamed) {
  testsupport::TempDir dir;
  const std::string fifo = (dir / "v.h264").string();
  auto [file, reader] = MakeFifo(fifo);
  ASSERT_FALSE(HasFailure());

  auto target = std::make_shared<app::fileTarget>(std::make_shared<platform::File>(std::move(file)), true);
  app::WriterTimings t;
  t.stallWait = 50ms;
  t.closeWait = testsupport::kWaitLimit;
  auto writer = app::newAsyncWriter("video-file", target, 2, false, t);
  const std::string chunk(1 << 20, 'v');  // more than a pipe holds: the first write blocks in it
  writer->Write(util::Bytes::Copy(chunk));
  // Its first byte in the pipe: the writer's thread has taken the first chunk,
  // however late it ran, and stays in the pipe with the rest of it.
  char first = 0;
  ASSERT_EQ(reader.Read(&first, 1), 1);
  for (int i = 0; i < 4; i++) writer->Write(util::Bytes::Copy(chunk));  // two queued, two dropped
  EXPECT_EQ(writer->lost(), 2);

  auto drained = std::async(std::launch::async, [&reader] {
    size_t n = 0;
    platform::ReadToEnd(reader, [&](std::string_view piece) { n += piece.size(); });
    return n;
  });
  testsupport::LogCapture log;
  writer->Close();
  EXPECT_TRUE(writer->delivered());
  EXPECT_EQ(1 + drained.get(), 3 * chunk.size());
  EXPECT_FALSE(app::runFileComplete(fifo, *target, *writer));
  EXPECT_EQ(log.Count("cannot write " + fifo +
                      ": it stopped taking data, and 2 of the pieces sent to it were dropped so that the capture "
                      "could go on"),
            1u);
  EXPECT_EQ(log.Count("cannot write "), 1u);
}

// The run's files come into being with the first video frame: sound before it
// is held (the latest kept) and lands behind the provisional header.
TEST(RunFiles, CreatedAtTheFirstFrameWithTheSoundHeldBeforeIt) {
  testsupport::TempDir dir;
  const std::string video = (dir / "v.h264").string(), audio = (dir / "a.wav").string();
  testsupport::WriteFile(video, "earlier");
  app::runFiles files = app::newRunFiles(video, audio);
  const size_t chunk = app::kHeldSoundMax / 4;
  for (char c : std::string("abcdef")) ASSERT_FALSE(files.audio->Write(util::Bytes::Copy(std::string(chunk, c))));
  EXPECT_EQ(testsupport::ReadFile(video), "earlier");
  EXPECT_FALSE(std::filesystem::exists(audio));

  ASSERT_FALSE(files.video->Write(util::Bytes::Copy(std::string("frame"))));
  EXPECT_EQ(testsupport::ReadFile(video), "frame");
  ASSERT_FALSE(files.audio->Write(util::Bytes::Copy(std::string("g"))));
  const std::string wav = testsupport::ReadFile(audio);
  ASSERT_EQ(wav.size(), 44 + 4 * chunk + 1);
  EXPECT_EQ(Le32(wav, 40), 0xFFFFFFFFu);
  EXPECT_EQ(wav.substr(44, chunk), std::string(chunk, 'c'));  // the two oldest were dropped
  EXPECT_EQ(wav.back(), 'g');
  files.video->Close();
}

// At the finish: with a frame but no sound after it, the held sound still
// makes its file; with no frame, nothing is made.
TEST(RunFiles, SettledAtTheFinish) {
  for (bool frame : {false, true}) {
    SCOPED_TRACE(frame);
    testsupport::TempDir dir;
    const std::string video = (dir / "v.h264").string(), audio = (dir / "a.wav").string();
    app::runFiles files = app::newRunFiles(video, audio);
    auto writer = app::newAsyncWriter("audio-file", files.audio, 16, false);
    writer->Write(util::Bytes::Copy(std::string(400, 's')));
    writer->Close();
    if (frame) {
      ASSERT_FALSE(files.video->Write(util::Bytes::Copy(std::string("frame"))));
    }
    files.video->Close();
    app::completeWav(audio, *files.audio, *writer, testsupport::kWaitLimit);
    EXPECT_FALSE(files.audio->fileOpen());
    EXPECT_EQ(std::filesystem::exists(video), frame);
    ASSERT_EQ(std::filesystem::exists(audio), frame);
    if (!frame) continue;
    const std::string wav = testsupport::ReadFile(audio);
    ASSERT_EQ(wav.size(), 444u);
    EXPECT_EQ(Le32(wav, 40), 400u);
  }
}

// The sound's writer may be done with all it has before the first frame is
// written: the frame's hook has that writer make its file with the held sound
// at once, not at the next sound (which may never come).
TEST(RunFiles, TheHeldSoundReachesItsFileWithTheFirstFrame) {
  testsupport::TempDir dir;
  const std::string video = (dir / "v.h264").string(), audio = (dir / "a.wav").string();
  std::shared_ptr<app::asyncWriter> writer;
  app::runFiles files = app::newRunFiles(video, audio, [&] { writer->Write(util::Bytes()); });
  writer = app::newAsyncWriter("audio-file", files.audio, 16, false);
  writer->Write(util::Bytes::Copy(std::string(400, 's')));
  ASSERT_FALSE(files.video->Write(util::Bytes::Copy(std::string("frame"))));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ReadFile(audio).size() == 444u; }))
      << testsupport::ReadFile(audio).size() << " bytes";
  writer->Close();
  files.video->Close();
  app::completeWav(audio, *files.audio, *writer, testsupport::kWaitLimit);
  EXPECT_EQ(Le32(testsupport::ReadFile(audio), 40), 400u);
}

TEST(RunFiles, CreatableIsCheckedWithoutChangingWhatIsThere) {
  testsupport::TempDir dir;
  const auto kept = dir / "kept.wav";
  testsupport::WriteFile(kept, "earlier");
  auto before = std::filesystem::last_write_time(kept);
  EXPECT_FALSE(app::checkCreatable(kept.string()));
  EXPECT_EQ(testsupport::ReadFile(kept), "earlier");
  EXPECT_EQ(std::filesystem::last_write_time(kept), before);

  EXPECT_FALSE(app::checkCreatable((dir / "new.wav").string()));
  EXPECT_FALSE(std::filesystem::exists(dir / "new.wav"));
}

// What the later open would refuse is refused now, with the system's reason;
// what it would write to passes, and the check leaves nothing behind.
TEST(RunFiles, PathsThatCannotBecomeAFileAreRefused) {
  testsupport::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "missing" / "a.wav", dir / "into-missing");
  fs::create_symlink("made.wav", dir / "dangling");
  fs::create_symlink("loop", dir / "loop");
  ASSERT_EQ(testsupport::RunProcess("mkfifo", {(dir / "fifo").string()}).status, 0);
  struct Case {
    std::string name;
    std::string reason;  // empty: passes
  } cases[] = {
      {"folder", "Is a directory"},
      {"missing/a.wav", "No such file or directory"},
      {"into-missing", "No such file or directory"},
      {"loop", "Too many levels of symbolic links"},
      {"dangling", ""},
      {"fifo", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = app::checkCreatable((dir / c.name).string());
    if (c.reason.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.reason), std::string::npos) << err.Message();
    }
  }
  EXPECT_FALSE(fs::exists(dir / "made.wav"));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

}  // namespace
