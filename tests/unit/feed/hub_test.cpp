// The live feed's fan-out, cache, replay and page messages, with pages
// connected over real loopback WebSocket connections.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/feed/diag_limiter.h"
#include "app/feed/hub.h"
#include "app/feed/websocket.h"
#include "platform/file.h"
#include "support/media_recording.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "ws_client.h"

using namespace std::chrono_literals;
using livetest::Client;
using livetest::ClientFrame;
using livetest::Frame;
using livetest::ToBytes;

namespace {

const std::vector<uint8_t> kSps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E};
const std::vector<uint8_t> kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};

// Access units that carry a number in their last two bytes.
util::Bytes KeyUnit(int id, size_t pad = 0) {
  std::vector<uint8_t> v = kSps;
  v.insert(v.end(), kPps.begin(), kPps.end());
  v.insert(v.end(), {0, 0, 0, 1, 0x65});
  v.resize(v.size() + pad, 0x11);
  v.push_back(static_cast<uint8_t>(id >> 8));
  v.push_back(static_cast<uint8_t>(id));
  return util::Bytes(std::move(v));
}
util::Bytes InterUnit(int id, size_t pad = 0) {
  std::vector<uint8_t> v = {0, 0, 0, 1, 0x41};
  v.resize(v.size() + pad, 0x22);
  v.push_back(static_cast<uint8_t>(id >> 8));
  v.push_back(static_cast<uint8_t>(id));
  return util::Bytes(std::move(v));
}
int IdOf(const Frame& f) {
  size_t n = f.payload.size();
  return (f.payload[n - 2] << 8) | f.payload[n - 1];
}

class HubTest : public ::testing::Test {
 protected:
  explicit HubTest(app::LiveFeedTimings t = {}) : hub_(t) {
    server_.Handle("/ws", [this](app::HttpResponse& w, const app::HttpRequest& r) { hub_.serve(w, r); });
    EXPECT_TRUE(server_.Listen().ok());
    server_.Start();
  }
  ~HubTest() override { server_.Stop(); }

  // A page connected and registered with the hub.
  std::unique_ptr<Client> Connect(const std::string& path = "/ws") {
    size_t before = hub_.presence().clients;
    auto c = std::make_unique<Client>(server_.Port());
    EXPECT_TRUE(c->Upgrade(server_.Port(), path));
    WaitClients(before + 1);
    return c;
  }
  void WaitClients(size_t n) {
    testsupport::WaitUntil([&] { return hub_.presence().clients == n; });
    ASSERT_EQ(hub_.presence().clients, n);
  }
  // The next frames of a page, as (kind, key, id) for video and kind only otherwise.
  static std::vector<std::string> Next(Client& c, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      auto f = c.ReadFrame(testsupport::kWaitLimit);
      if (!f) break;
      out.push_back(Describe(*f));
    }
    return out;
  }
  static std::string Describe(const Frame& f) {
    if (f.opcode() == 1) return "text " + f.text();
    if (f.payload[0] == 1) return std::string(f.payload[1] ? "K" : "P") + std::to_string(IdOf(f));
    return "kind " + std::to_string(f.payload[0]);
  }
  // Nothing more arrives before the marker text.
  void ExpectOnlyMarkerNext(Client& c) {
    hub_.text("marker");
    EXPECT_EQ(Next(c, 1), std::vector<std::string>{"text \"marker\""});
  }

  app::hub hub_;
  app::HttpServer server_{0};
};

TEST_F(HubTest, ViewerFirstGetsTheCachedGroupFromItsKeyFrameThenLiveFrames) {
  hub_.video(InterUnit(1), false);  // before any key frame: not cacheable
  hub_.video(KeyUnit(2), true);
  hub_.video(InterUnit(3), false);
  hub_.video(InterUnit(4), false);
  auto page = Connect();
  hub_.video(InterUnit(5), false);
  EXPECT_EQ(Next(*page, 4), (std::vector<std::string>{"K2", "P3", "P4", "P5"}));

  hub_.withCache([](const std::vector<util::Bytes>& gop, const util::Bytes& params, bool truncated) {
    EXPECT_FALSE(truncated);
    ASSERT_EQ(gop.size(), 4u);
    EXPECT_EQ(gop[0][0], 1);
    EXPECT_EQ(gop[0][1], 1);
    EXPECT_EQ(gop[0].Slice(10), KeyUnit(2));  // parameter sets in front of the first cached frame
    std::vector<uint8_t> ps = kSps;
    ps.insert(ps.end(), kPps.begin(), kPps.end());
    EXPECT_EQ(params, util::Bytes(ps));
  });
  EXPECT_EQ(hub_.takeVideoBytes(), static_cast<int64_t>(3 * InterUnit(0).size() + KeyUnit(0).size() +
                                                         InterUnit(0).size()));
  EXPECT_EQ(hub_.takeVideoBytes(), 0);
}

TEST_F(HubTest, ViewerBeforeTheFirstKeyFrameGetsAudioAndTextAtOnceAndVideoFromTheKeyFrame) {
  auto page = Connect();
  hub_.video(InterUnit(1), false);
  hub_.audio(util::Bytes(std::vector<uint8_t>(3200, 7)));
  hub_.text(nlohmann::json{{"type", "status"}});
  hub_.video(KeyUnit(2), true);
  hub_.video(InterUnit(3), false);
  EXPECT_EQ(Next(*page, 4),
            (std::vector<std::string>{"kind 2", "text {\"type\":\"status\"}", "K2", "P3"}));
}

TEST_F(HubTest, ControlPagesGetTextOnlyAndOtherValuesMakeAViewer) {
  hub_.video(KeyUnit(1), true);
  auto control = Connect("/ws?control=1");
  auto viewer = Connect("/ws?control=true");
  hub_.video(InterUnit(2), false);
  hub_.audio(util::Bytes(std::vector<uint8_t>(4, 1)));
  hub_.text("hello");
  EXPECT_EQ(Next(*control, 1), std::vector<std::string>{"text \"hello\""});
  ExpectOnlyMarkerNext(*control);
  EXPECT_EQ(Next(*viewer, 4), (std::vector<std::string>{"K1", "P2", "kind 2", "text \"hello\""}));
}

TEST_F(HubTest, ResyncReplaysTheWholeCacheAgain) {
  hub_.video(KeyUnit(1), true);
  hub_.video(InterUnit(2), false);
  auto page = Connect();
  EXPECT_EQ(Next(*page, 2), (std::vector<std::string>{"K1", "P2"}));
  page->Send(ClientFrame(app::wsOp::kText, ToBytes("resync")));
  EXPECT_EQ(Next(*page, 2), (std::vector<std::string>{"K1", "P2"}));
}

TEST_F(HubTest, FullCacheReplayWaitsForTheNextKeyFrame) {
  hub_.video(KeyUnit(0), true);
  for (int i = 1; i < 1200; ++i) hub_.video(InterUnit(i), false);
  auto truncated = [&] {
    bool t = false;
    hub_.withCache([&](const std::vector<util::Bytes>& gop, const util::Bytes&, bool truncated) {
      EXPECT_EQ(gop.size(), 1200u);
      t = truncated;
    });
    return t;
  };
  EXPECT_FALSE(truncated());  // full, but nothing was left out yet
  hub_.video(InterUnit(1200), false);  // not cached
  EXPECT_TRUE(truncated());
  auto page = Connect();
  auto replayed = Next(*page, 1200);
  ASSERT_EQ(replayed.size(), 1200u);
  EXPECT_EQ(replayed.front(), "K0");
  EXPECT_EQ(replayed.back(), "P1199");
  hub_.video(InterUnit(1201), false);  // would follow a gap: not sent
  hub_.video(KeyUnit(1202), true);
  EXPECT_EQ(Next(*page, 1), std::vector<std::string>{"K1202"});
}

TEST_F(HubTest, CacheStartsOnlyAtAKeyFrameAndResetForgetsIt) {
  auto cached = [&] {
    size_t n = 0;
    bool hasParams = false;
    hub_.withCache([&](const std::vector<util::Bytes>& gop, const util::Bytes& params, bool) {
      n = gop.size();
      hasParams = !params.empty();
    });
    return std::make_pair(n, hasParams);
  };
  hub_.video(InterUnit(1), false);
  EXPECT_EQ(cached(), std::make_pair(size_t{0}, false));
  hub_.video(KeyUnit(2), true);
  hub_.video(InterUnit(3), false);
  EXPECT_EQ(cached(), std::make_pair(size_t{2}, true));
  // A key frame without parameter sets keeps the earlier ones.
  hub_.video(util::Bytes(std::vector<uint8_t>{0, 0, 0, 1, 0x65, 9}), true);
  EXPECT_EQ(cached(), std::make_pair(size_t{1}, true));

  hub_.resetCache();  // a new capture starts
  EXPECT_EQ(cached(), std::make_pair(size_t{0}, false));
  hub_.video(InterUnit(4), false);
  EXPECT_EQ(cached(), std::make_pair(size_t{0}, false));
  auto page = Connect();
  hub_.video(InterUnit(5), false);
  hub_.video(KeyUnit(6), true);
  EXPECT_EQ(Next(*page, 1), std::vector<std::string>{"K6"});
}

// A page that stops reading for a while, but not long enough to be dropped,
// however slowly a loaded machine fills its queue.
class PausingPageTest : public HubTest {
 protected:
  PausingPageTest() : HubTest(app::LiveFeedTimings{60s}) {}
};

TEST_F(PausingPageTest, OverflowMakesAPageWaitForTheNextKeyFrame) {
  auto page = Connect();
  hub_.video(KeyUnit(0, 8192), true);
  // The page does not read: the socket buffers and then its queue of 2048 fill up.
  for (int id = 1; id < 6000; ++id) hub_.video(InterUnit(id, 8192), false);
  // Let the page take everything queued: a numbered text follows the frames
  // until the page reads the newest one. A text that finds the queue full is
  // lost, so another follows every two messages read, and one gets in.
  int last = -1;
  std::vector<std::string> got;
  int marker = 0;
  hub_.text(++marker);
  for (int read = 1;; ++read) {
    auto f = page->ReadFrame();
    ASSERT_TRUE(f) << "the page stopped getting what was queued";
    if (f->opcode() == 1) {
      if (std::stoi(f->text()) == marker) break;
    } else {
      got.push_back(Describe(*f));
      last = IdOf(*f);
    }
    if (read % 2 == 0) hub_.text(++marker);
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "K0");
  EXPECT_LT(last, 5999);  // frames were lost
  for (size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i], "P" + std::to_string(i)) << "a gap inside the group";

  hub_.video(InterUnit(7000), false);
  hub_.audio(util::Bytes(std::vector<uint8_t>(8, 0)));  // audio still flows
  hub_.video(KeyUnit(7001), true);
  hub_.video(InterUnit(7002), false);
  EXPECT_EQ(Next(*page, 3), (std::vector<std::string>{"kind 2", "K7001", "P7002"}));
}

TEST_F(HubTest, TextItemsAreJsonAndInvalidUtf8IsReplacedNotFatal) {
  auto page = Connect();
  hub_.text(nlohmann::json{{"type", "toast"}, {"text", "hi"}});
  // A device name with invalid UTF-8 must not blank the status around it.
  hub_.text(nlohmann::json{{"type", "status"}, {"device", std::string("Ann\xFF\xFEs iPhone", 13)}, {"n", 3}});
  auto a = page->ReadFrame();
  auto b = page->ReadFrame();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first, 0x81);
  EXPECT_EQ(nlohmann::json::parse(a->text()), (nlohmann::json{{"type", "toast"}, {"text", "hi"}}));
  EXPECT_EQ(b->first, 0x81);
  EXPECT_EQ(nlohmann::json::parse(b->text()),
            (nlohmann::json{{"type", "status"}, {"device", "Ann\uFFFD\uFFFDs iPhone"}, {"n", 3}}));
}

// Pages whose readers a loaded machine may hold up: none is dropped for it.
class JoiningPagesTest : public HubTest {
 protected:
  JoiningPagesTest() : HubTest(app::LiveFeedTimings{testsupport::kWaitLimit}) {}
};

TEST_F(JoiningPagesTest, APageJoiningDuringTheStreamGetsEveryFrameOnceAndInOrder) {
  // Frames stream flat out while pages join: each page starts at a cached key
  // frame and then sees every later frame once, whether from the cache or
  // live. A page that falls behind may skip frames, but only up to a key frame.
  constexpr int kMaxFrames = 60000, kGroup = 50, kPages = 12;  // ids have 16 bits
  std::atomic<bool> joining{true};
  int last = 0;
  std::thread media([&] {
    for (int id = 1; id < kMaxFrames && joining; ++id) {
      bool key = id % kGroup == 1;
      hub_.video(key ? KeyUnit(id) : InterUnit(id), key);
      last = id;
      if (id % 10 == 0) std::this_thread::sleep_for(50us);
    }
  });
  struct PageLog {
    std::vector<std::pair<int, bool>> frames;  // (id, key), read once the reader has ended
    std::atomic<size_t> reads{0};              // messages of any kind
    std::atomic<int> marker{0};                // the last numbered text
  };
  std::array<PageLog, kPages> logs;
  std::vector<std::unique_ptr<Client>> pages;
  std::vector<std::thread> readers;
  for (int i = 0; i < kPages; ++i) {
    pages.push_back(Connect());
    readers.emplace_back([&page = *pages.back(), &log = logs[static_cast<size_t>(i)]] {
      while (auto f = page.ReadFrame()) {
        if (f->opcode() == 1) {
          if (f->text() == "\"end\"") return;
          log.marker = std::stoi(f->text());
        } else {
          log.frames.emplace_back(IdOf(*f), f->payload[1] == 1);
        }
        ++log.reads;
      }
    });
  }
  joining = false;
  media.join();
  // The last key frame needs room in every queue. A numbered text goes to the
  // pages until each has read the newest: its queue is empty then. A text that
  // found a queue full is lost, so the next follows once each page has read
  // it or two more messages, and so its queue shrinks until one gets in.
  for (int marker = 1;; ++marker) {
    std::array<size_t, kPages> before;
    for (size_t p = 0; p < logs.size(); ++p) before[p] = logs[p].reads;
    hub_.text(marker);
    bool drained = false;
    bool moved = testsupport::WaitUntil([&] {
      bool each = true;
      drained = true;
      for (size_t p = 0; p < logs.size(); ++p) {
        bool seen = logs[p].marker == marker;
        drained = drained && seen;
        each = each && (seen || logs[p].reads >= before[p] + 2);
      }
      return each;
    });
    if (drained) break;
    if (!moved) {
      ADD_FAILURE() << "a page stopped reading";
      break;
    }
  }
  const int final = last + 1;
  hub_.video(KeyUnit(final), true);
  hub_.text("end");
  for (auto& r : readers) r.join();
  ASSERT_LT(final, kMaxFrames) << "the stream ended before every page joined";
  for (size_t p = 0; p < pages.size(); ++p) {
    const auto& frames = logs[p].frames;
    ASSERT_FALSE(frames.empty()) << "page " << p;
    EXPECT_TRUE(frames.front().second) << "page " << p << " starts at a key frame";
    for (size_t i = 1; i < frames.size(); ++i) {
      ASSERT_GT(frames[i].first, frames[i - 1].first) << "page " << p << ": a frame twice or out of order";
      if (frames[i].first != frames[i - 1].first + 1) {
        ASSERT_TRUE(frames[i].second) << "page " << p << " skipped to frame " << frames[i].first;
      }
    }
    EXPECT_EQ(frames.back().first, final) << "page " << p;
  }
}

TEST_F(HubTest, AnExceptionOnAPageThreadEndsThatPageOnly) {
  testsupport::LogCapture log;
  hub_.onMic = [](int64_t, const util::Bytes&) { throw std::runtime_error("microphone sink broke"); };
  auto page = Connect();
  auto other = Connect();
  page->Send(ClientFrame(app::wsOp::kBinary, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(page->EndsWithin(testsupport::kWaitLimit));
  WaitClients(1);
  // Logged once the page has left the hub.
  testsupport::WaitUntil([&] { return log.Count("microphone sink broke") > 0; });
  EXPECT_EQ(log.Count("microphone sink broke"), 1u) << log.Text();
  hub_.text("still here");
  auto f = other->ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text(), "\"still here\"");
}

TEST_F(HubTest, PageMessagesMicrophoneAndDiagnostics) {
  testsupport::LogCapture log;
  std::mutex mu;
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> mic;
  hub_.onMic = [&](int64_t t, const util::Bytes& pcm) {
    std::lock_guard lock(mu);
    mic.emplace_back(t, pcm.ToVector());
  };
  auto page = Connect();

  std::vector<uint8_t> ten = {3, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> eleven = {3, 9, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xAB};
  std::string diag = "diag:line one\nFAKE [ERROR] forged\r";
  diag.resize(1000, 'x');
  diag[299] = 'y';
  diag[300] = 'z';
  page->Send(ClientFrame(app::wsOp::kText, ToBytes("diag:")));
  page->Send(ClientFrame(app::wsOp::kText, ToBytes(diag)));
  page->Send(ClientFrame(app::wsOp::kBinary, ten));
  page->Send(ClientFrame(app::wsOp::kBinary, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));  // not a microphone message
  page->Send(ClientFrame(app::wsOp::kBinary, eleven));
  testsupport::WaitUntil([&] {
    std::lock_guard lock(mu);
    return !mic.empty();
  });
  page.reset();
  WaitClients(0);

  ASSERT_EQ(mic.size(), 1u);
  EXPECT_EQ(mic[0].first, 0x0102030405060708);
  EXPECT_EQ(mic[0].second, std::vector<uint8_t>{0xAB});

  std::string text = log.Text();
  std::string want = "page: line one?FAKE [ERROR] forged?" + std::string(299 - 34, 'x') + "y\n";
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_EQ(text.find("z"), std::string::npos);
  EXPECT_EQ(text.find("page: \n"), std::string::npos);  // "diag:" alone logs nothing
  EXPECT_EQ(text.find("[INFO] page:"), text.rfind("[INFO] page:"));
}

// Records what reaches the console stream.
class ConsoleCapture : public xlog::Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_ += text;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The lines that the log's count lines say were left out.
uint64_t CountedLeftOut(const std::string& text) {
  uint64_t leftOut = 0;
  const std::string countLine = "page diagnostics: ";
  for (size_t at = 0; (at = text.find(countLine, at)) != std::string::npos; at++)
    leftOut += std::stoull(text.substr(at + countLine.size()));
  return leftOut;
}

// A page flooding its diagnostics gets a few lines into the log and the count
// of the rest when it leaves; the log file, bounded, stops at its limit; and
// another page's lines still come through.
TEST_F(HubTest, ADiagnosticsFloodIsCutToAFewLinesAndACount) {
  testsupport::TempDir dir;
  const auto path = (dir / "log.txt").string();
  auto [file, err] = platform::File::Open(path, platform::File::Mode::Append);
  ASSERT_FALSE(err);
  constexpr uint64_t kLimit = 4096;
  auto console = std::make_shared<ConsoleCapture>();
  auto previousFile = xlog::SetFile(std::make_shared<xlog::FileWriter>(std::move(file), kLimit));
  xlog::SetOutput(console);
  struct Restore {
    std::shared_ptr<xlog::Writer> file;
    ~Restore() {
      xlog::SetOutput(std::make_shared<xlog::FdWriter>(2));
      xlog::SetFile(file);
    }
  } restore{previousFile};

  constexpr int kSent = 3000;
  const std::string line = "diag:" + std::string(295, 'f');
  std::vector<uint8_t> flood;
  for (int i = 0; i < kSent; i++) {
    auto f = ClientFrame(app::wsOp::kText, ToBytes(line));
    flood.insert(flood.end(), f.begin(), f.end());
  }
  auto close = ClientFrame(app::wsOp::kClose, {});
  flood.insert(flood.end(), close.begin(), close.end());
  auto page = Connect();
  ASSERT_TRUE(page->Send(flood));
  ASSERT_TRUE(page->EndsWithin(testsupport::kWaitLimit));  // every frame before the close was read
  WaitClients(0);

  auto other = Connect();
  other->Send(ClientFrame(app::wsOp::kText, ToBytes("diag:other page")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return console->Text().find("page: other page\n") != std::string::npos; }))
      << console->Text().substr(0, 1000);

  std::string text = console->Text();
  size_t logged = 0;
  for (size_t at = 0; (at = text.find("page: " + line.substr(5) + "\n", at)) != std::string::npos; at++) logged++;
  uint64_t leftOut = CountedLeftOut(text);
  EXPECT_GE(logged, static_cast<size_t>(app::diagLimiter::kBurst));
  EXPECT_GT(leftOut, 0u);
  EXPECT_EQ(logged + leftOut, static_cast<uint64_t>(kSent)) << text.substr(0, 1000);
  EXPECT_NE(text.find("lines left out (too many at once)\n"), std::string::npos);

  std::string fileText = testsupport::ReadFile(path);
  EXPECT_LE(fileText.size(), kLimit);
  EXPECT_NE(fileText.find("the log stops here until the next start\n"), std::string::npos);
}

// Pages that come and go, each with a burst of its own, get no more into the
// log together than the feed's limit lets through in that time; what they
// left out is still counted, and is logged before the next line that passes.
TEST_F(HubTest, PagesOpenedAgainAndAgainShareOneDiagnosticsLimit) {
  testsupport::LogCapture log;
  constexpr int kPages = 100, kEach = 25;
  std::vector<uint8_t> burst;
  for (int i = 0; i < kEach; i++) {
    auto f = ClientFrame(app::wsOp::kText, ToBytes("diag:again"));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  auto close = ClientFrame(app::wsOp::kClose, {});
  burst.insert(burst.end(), close.begin(), close.end());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPages; i++) {
    auto page = Connect();
    ASSERT_TRUE(page->Send(burst));
    ASSERT_TRUE(page->EndsWithin(testsupport::kWaitLimit));
    WaitClients(0);  // its reader has taken every line
  }
  const auto took = std::chrono::steady_clock::now() - start;
  const size_t logged = log.Count("page: again");
  EXPECT_LE(logged, app::diagLimiter::kAllBurst + took / app::diagLimiter::kAllInterval + 1) << log.Text();

  // The feed's limiter lets a line through again once it has room; the lines
  // sent before that one were all read first, so its number says how many.
  auto other = Connect();
  int sent = 0;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    other->Send(ClientFrame(app::wsOp::kText, ToBytes("diag:other " + std::to_string(++sent))));
    return log.Count("page: other ") > 0;
  }));
  const std::string text = log.Text();
  const size_t at = text.find("page: other ");
  const int passed = std::stoi(text.substr(at + 12));
  EXPECT_EQ(logged + CountedLeftOut(text.substr(0, at)), static_cast<uint64_t>(kPages * kEach + passed - 1)) << text;
}

// Lines left out with none passing after them, and the page still there:
// their count reaches the log all the same.
TEST_F(HubTest, TheCountOfLinesLeftOutIsLoggedWithNoLineAfterThem) {
  testsupport::LogCapture log;
  constexpr int kSent = 200;
  std::vector<uint8_t> burst;
  for (int i = 0; i < kSent; i++) {
    auto f = ClientFrame(app::wsOp::kText, ToBytes("diag:burst"));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  auto page = Connect();
  ASSERT_TRUE(page->Send(burst));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return log.Count("page: burst") + CountedLeftOut(log.Text()) == kSent; }))
      << log.Text();
  EXPECT_GT(CountedLeftOut(log.Text()), 0u);
  EXPECT_EQ(hub_.presence().clients, 1u);
}

TEST_F(HubTest, OnePageHoldsTheMicrophoneUntilItLeaves) {
  testsupport::LogCapture log;
  std::mutex mu;
  std::vector<uint8_t> got;  // the one payload byte of each chunk that reached onMic
  hub_.onMic = [&](int64_t, const util::Bytes& pcm) {
    std::lock_guard lock(mu);
    got.push_back(pcm[0]);
  };
  auto chunk = [](uint8_t id) { return ClientFrame(app::wsOp::kBinary, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, id}); };
  auto waitFor = [&](uint8_t id) {
    testsupport::WaitUntil([&] {
      std::lock_guard lock(mu);
      return !got.empty() && got.back() == id;
    });
  };
  // A page's reads are handled in order, so its logged diagnostic shows that
  // the chunk it sent before has been dealt with.
  auto waitLogged = [&](const std::string& text) {
    testsupport::WaitUntil([&] { return log.Count(text) > 0; });
    ASSERT_EQ(log.Count(text), 1u) << log.Text();
  };
  auto first = Connect();
  auto second = Connect();

  first->Send(chunk(0xA1));
  waitFor(0xA1);
  second->Send(chunk(0xB1));
  second->Send(ClientFrame(app::wsOp::kText, ToBytes("diag:second sent")));
  waitLogged("second sent");
  first->Send(chunk(0xA2));
  waitFor(0xA2);

  first.reset();
  WaitClients(1);
  second->Send(chunk(0xB2));
  waitFor(0xB2);
  // Held now by the second page, so a newcomer is refused in turn.
  auto third = Connect();
  third->Send(chunk(0xC1));
  third->Send(ClientFrame(app::wsOp::kText, ToBytes("diag:third sent")));
  waitLogged("third sent");
  second->Send(chunk(0xB3));
  waitFor(0xB3);

  std::lock_guard lock(mu);
  EXPECT_EQ(got, (std::vector<uint8_t>{0xA1, 0xA2, 0xB2, 0xB3}));
}

TEST_F(HubTest, PresenceFollowsPagesComingAndGoing) {
  EXPECT_FALSE(hub_.presence().ever);
  auto before = std::chrono::steady_clock::now();
  auto page = Connect();
  auto control = Connect("/ws?control=1");
  EXPECT_TRUE(hub_.presence().ever);
  page->Send(ClientFrame(app::wsOp::kClose, {}));
  control.reset();
  WaitClients(0);
  auto p = hub_.presence();
  EXPECT_TRUE(p.ever);
  EXPECT_GE(p.lastSeen, before);
}

// A refused page connection ends with its answer. The server waits an hour
// for a next request here, so only that close ends the connection in time.
TEST(Hub, ARefusedPageConnectionEndsWithItsAnswer) {
  app::hub hub;
  app::HttpServer server(0, {.requestRead = std::chrono::hours(1)});
  server.Handle("/ws", [&](app::HttpResponse& w, const app::HttpRequest& r) { hub.serve(w, r); });
  ASSERT_TRUE(server.Listen().ok());
  server.Start();
  const std::string host = "127.0.0.1:" + std::to_string(server.Port());
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: x3JJHMbDL1EzLkh9GBhXDw==\r\n";
  struct Case {
    std::string name, request, status;
    bool closes;
  } cases[] = {
      {"foreign Origin", "GET /ws HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://evil.example\r\n" + upgrade,
       "HTTP/1.1 403 Forbidden", true},
      {"foreign Host", "GET /ws HTTP/1.1\r\nHost: evil.example\r\n" + upgrade, "HTTP/1.1 403 Forbidden", true},
      {"foreign page", "GET / HTTP/1.1\r\nHost: evil.example\r\n", "HTTP/1.1 403 Forbidden", true},
      {"no Upgrade header", "GET /ws HTTP/1.1\r\nHost: " + host + "\r\n", "HTTP/1.1 400 Bad Request", true},
      {"no such page", "GET /none HTTP/1.1\r\nHost: " + host + "\r\n", "HTTP/1.1 404 Not Found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(server.Port());
    cl.Send(c.request + "\r\n");
    std::string head = cl.ReadHead(testsupport::kWaitLimit);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.status) << head;
    if (c.closes) {
      EXPECT_TRUE(cl.EndsWithin(testsupport::kWaitLimit));
    } else {
      // Still served: a next request gets its answer on the same connection.
      cl.Send("GET /none HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
      EXPECT_NE(cl.ReadToEnd(testsupport::kWaitLimit).find("HTTP/1.1 404 Not Found"), std::string::npos);
    }
  }
  server.Stop();
}

TEST(Hub, MessageLayout) {
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x65, 1, 2};
  auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  auto m = app::mkMsg(1, true, au);
  auto after = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(m.size(), 10 + au.size());
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ(m[1], 1);
  int64_t t = 0;
  for (int i = 7; i >= 0; --i) t = (t << 8) | m[2 + i];
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(m.Slice(10).ToVector(), au);
  EXPECT_EQ(app::mkMsg(2, false, {})[1], 0);
}

TEST(Hub, TimingDefaults) {
  EXPECT_EQ(app::LiveFeedTimings{}.frameWrite, 5000ms);
  EXPECT_EQ(app::LiveFeedTimings{}.diagCount, 2000ms);
}

class SlowPageTest : public HubTest {
 protected:
  SlowPageTest() : HubTest(app::LiveFeedTimings{200ms}) {}
};

TEST_F(SlowPageTest, APageThatStopsReadingIsDroppedAfterTheWriteDeadline) {
  auto page = Connect();
  for (int i = 0; i < 64 && hub_.presence().clients == 1; ++i) {
    hub_.video(i == 0 ? KeyUnit(i, 256 * 1024) : InterUnit(i, 256 * 1024), i == 0);
    std::this_thread::sleep_for(20ms);
  }
  WaitClients(0);
  EXPECT_TRUE(page->EndsWithin(testsupport::kWaitLimit));
}

}  // namespace
