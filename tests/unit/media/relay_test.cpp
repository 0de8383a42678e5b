// The streaming relay against the real ffmpeg: a libx264 clip and PCM fed
// through the relay writers come out on UDP 127.0.0.1:5000 as MPEG-TS that
// ffprobe reads as H.264 and AAC, 48 kHz, stereo.
//
// The relay's ports are fixed, so the test runs itself again inside a private
// network namespace where no other test can hold them.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/console/run_children.h"
#include "app/media/obs_relay.h"
#include "app/feed/test_source.h"
#include "platform/child_process.h"
#include "platform/process_info.h"
#include "support/namespaces.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

using namespace std::chrono_literals;

namespace {

// Collects the datagrams sent to 127.0.0.1:5000 until stopped.
class UdpSink {
 public:
  UdpSink() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      std::vector<char> buf(65536);
      while (!stop_) {
        ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n > 0) {
          std::lock_guard lock(mu_);
          data_.append(buf.data(), static_cast<size_t>(n));
          sizes_.push_back(static_cast<size_t>(n));
        }
      }
    });
  }
  ~UdpSink() {
    Stop();
    close(fd_);
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  // Once stopped.
  const std::string& data() const { return data_; }
  const std::vector<size_t>& sizes() const { return sizes_; }
  bool Received() {
    std::lock_guard lock(mu_);
    return !data_.empty();
  }
  // The streams in the transport stream so far: ffmpeg numbers them from
  // packet id 0x100, below its first table's 0x1000.
  size_t Streams() {
    std::lock_guard lock(mu_);
    std::set<int> seen;
    for (size_t at = 0; at + 188 <= data_.size(); at += 188) {
      int pid = (static_cast<uint8_t>(data_[at + 1]) & 0x1F) << 8 | static_cast<uint8_t>(data_[at + 2]);
      if (pid >= 0x100 && pid < 0x1000) seen.insert(pid);
    }
    return seen.size();
  }

 private:
  int fd_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;  // guards data_ and sizes_ while the thread runs
  std::string data_;
  std::vector<size_t> sizes_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Relay, FeedsMpegTsToUdp5000) {
  // UDP port 5000 and the relay's ports are the test's own.
  if (testsupport::RanInOwnNamespaces()) return;

  testsupport::TempDir dir;
  auto clipPath = (dir / "clip.h264").string();
  auto made = testsupport::RunProcess(
      "ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=5",
                 "-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p", "-x264-params", "keyint=15:repeat-headers=1",
                 "-f", "h264", clipPath});
  ASSERT_EQ(made.status, 0) << made.err;
  auto clip = ReadAll(clipPath);
  auto video = app::groupAccessUnits({reinterpret_cast<const uint8_t*>(clip.data()), clip.size()});
  ASSERT_GE(video.units.size(), 100u);

  UdpSink udp;
  ASSERT_TRUE(udp.bound());
  app::avSink sink;
  app::runChildren children;  // as a console run starts it
  app::startOBSOutput(sink, [&children](const platform::ChildSpec& spec) { return children.start(spec); });
  ASSERT_EQ(sink.video.size(), 1u);
  ASSERT_EQ(sink.audio.size(), 1u);

  // 30 frames a second and a 440 Hz tone in chunks of one video frame's
  // length. The relay's ffmpeg may take its time to start on a busy machine,
  // and what comes before it listens is dropped: the clip plays over and over
  // until ffmpeg has sent picture and sound, and a whole clip since its first output.
  std::vector<uint8_t> pcm(1600 * 4);
  size_t sample = 0;
  const auto start = std::chrono::steady_clock::now();
  size_t sinceOutput = 0;
  for (size_t i = 0; (sinceOutput < video.units.size() || udp.Streams() < 2) &&
                     std::chrono::steady_clock::now() < start + testsupport::kWaitLimit;
       ++i) {
    std::this_thread::sleep_until(start + i * 33333us);
    sink.video[0]->Write(video.units[i % video.units.size()]);
    for (size_t f = 0; f < 1600; ++f, ++sample) {
      auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(sample) / 48000));
      for (int ch = 0; ch < 2; ++ch) {
        pcm[f * 4 + ch * 2] = static_cast<uint8_t>(v & 0xFF);
        pcm[f * 4 + ch * 2 + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
      }
    }
    sink.audio[0]->Write(util::Bytes(pcm));
    if (udp.Received()) ++sinceOutput;
  }
  EXPECT_EQ(udp.Streams(), 2u) << "the relay's ffmpeg sent picture and sound";
  sink.Close();  // also ends the relay's ffmpeg
  udp.Stop();

  ASSERT_FALSE(udp.sizes().empty());
  // Packets of at most 1316 bytes: seven transport packets of 188 (a flush may send fewer).
  size_t largest = 0;
  for (size_t n : udp.sizes()) {
    ASSERT_EQ(n % 188, 0u);
    largest = std::max(largest, n);
  }
  EXPECT_EQ(largest, 1316u);
  auto tsPath = (dir / "out.ts").string();
  testsupport::WriteFile(tsPath, udp.data());
  auto probe = testsupport::RunProcess("ffprobe", {"-v", "error", "-show_streams", "-of", "json", tsPath});
  ASSERT_EQ(probe.status, 0) << probe.err;
  auto streams = nlohmann::json::parse(probe.out)["streams"];
  ASSERT_EQ(streams.size(), 2u) << probe.out;
  bool sawVideo = false, sawAudio = false;
  for (const auto& s : streams) {
    if (s["codec_type"] == "video") {
      sawVideo = true;
      EXPECT_EQ(s["codec_name"], "h264");
      EXPECT_EQ(s["width"], 320);
    } else {
      sawAudio = true;
      EXPECT_EQ(s["codec_name"], "aac");
      EXPECT_EQ(s["sample_rate"], "48000");
      EXPECT_EQ(s["channels"], 2);
    }
  }
  EXPECT_TRUE(sawVideo && sawAudio);
}

}  // namespace
