// The local server's access rule and hand-over, and the WebSocket endpoint,
// over real loopback connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "app/feed/http_server.h"
#include "app/feed/websocket.h"
#include "support/wait_until.h"
#include "ws_client.h"

using namespace std::chrono_literals;
using livetest::Client;
using livetest::ClientFrame;
using livetest::ToBytes;

namespace {

// Bytes i*7+3 modulo 256 (3, 10, 17, …). A payload that is shifted or cut short no longer matches.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

// How long the echo server waits for a request and for a frame to be taken:
// the server's own default and the suite's limit, unless a test is about them.
struct EchoLimits {
  std::chrono::milliseconds requestRead = app::HttpServerTimings{}.requestRead;
  std::chrono::milliseconds frameWrite = testsupport::kWaitLimit;
};

// A server with a plain page at "/" and an endpoint at "/echo" that first
// sends frames of the configured sizes, then echoes every message.
class EchoServer {
 public:
  // Port 0 lets the system choose a free port, which port() reads back. The "/api/" route is
  // registered with a third callback that returns 1<<20 for every request.
  explicit EchoServer(std::vector<size_t> sizes = {}, EchoLimits limits = {})
      : sizes_(std::move(sizes)), limits_(limits), server_{0, {limits.requestRead, testsupport::kWaitLimit}} {
    server_.Handle("/", [](app::HttpResponse& w, const app::HttpRequest& r) { w.Write("page " + r.path); });
    server_.Handle("/api/", [](app::HttpResponse& w, const app::HttpRequest& r) { w.Write("api" + r.body); },
                   [](const app::HttpRequest&) -> uint64_t { return 1 << 20; });
    server_.Handle("/echo", [this](app::HttpResponse& w, const app::HttpRequest& r) { Echo(w, r); });
    // Listen must succeed before Start. A failure is reported, but construction goes on.
    EXPECT_TRUE(server_.Listen().ok());
    server_.Start();
  }
  ~EchoServer() { server_.Stop(); }  // its threads use the members below
  int port() const { return server_.Port(); }
  // Read under mu_ because Echo writes it on a server thread.
  util::Error lastReadError() {
    std::lock_guard lock(mu_);
    return lastErr_;
  }
  bool ended() const { return ended_; }

 private:
  // Answers 403 for ErrWsForbidden and 400 for other upgrade errors, with the error text as body.
  // It then sends the configured frames, each of which must write without error, and echoes until
  // a read fails. ended_ is set after the error is stored, so once ended() is true,
  // lastReadError() holds the cause.
  void Echo(app::HttpResponse& w, const app::HttpRequest& r) {
    auto up = app::wsUpgrade(w, r, limits_.frameWrite);
    if (up.err) {
      w.Error(up.err.Is(app::ErrWsForbidden) ? 403 : 400, up.err.Message());
      return;
    }
    for (size_t n : sizes_) EXPECT_FALSE(up.value->write(app::wsOp::kBinary, Pattern(n)));
    for (;;) {
      auto m = up.value->read();
      if (m.err) {
        std::lock_guard lock(mu_);
        lastErr_ = m.err;
        break;
      }
      (void)up.value->write(m.value.opcode, m.value.payload.span());  // a lost echo fails the client's read
    }
    ended_ = true;
  }

  std::vector<size_t> sizes_;
  const EchoLimits limits_;
  app::HttpServer server_;
  std::mutex mu_;
  util::Error lastErr_;
  std::atomic<bool> ended_{false};
};

// Sends one request with Connection: close. Each extra header must carry its own CRLF, since the
// final blank line is appended here.
std::string Get(int port, const std::string& path, const std::string& host, const std::string& headers = "") {
  Client c(port);
  return c.Exchange("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + headers + "\r\n");
}

// The status line, e.g. "HTTP/1.1 403 Forbidden".
std::string StatusOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Uses the sample key and accept value given in RFC 6455.
TEST(WebSocket, AcceptKeyOfTheProtocolExample) {
  EXPECT_EQ(app::wsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocket, HandshakeAnswers101WithTheAcceptValue) {
  EchoServer s;
  Client c(s.port());
  // The Upgrade value is sent as "WebSocket". The answer must still spell it "websocket".
  c.Send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
         "\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(c.ReadHead(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  ASSERT_TRUE(c.Send(ClientFrame(app::wsOp::kText, ToBytes("hi"))));
  auto f = c.ReadFrame();
  ASSERT_TRUE(f);
  // 0x81 is FIN set with the text opcode.
  EXPECT_EQ(f->first, 0x81);
  EXPECT_EQ(f->text(), "hi");
}

TEST(WebSocket, MissingUpgradeIs400WithItsText) {
  EchoServer s;
  std::string answer = Get(s.port(), "/echo", "127.0.0.1:" + std::to_string(s.port()));
  EXPECT_EQ(StatusOf(answer), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "not a websocket request");
}

TEST(HttpServer, AccessRuleForPagesAndTheFeed) {
  EchoServer s;
  std::string p = std::to_string(s.port());
  struct Case {
    std::string host, origin;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:" + p, "", true},
      {"localhost:" + p, "", true},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p, true},
      {"localhost:" + p, "http://localhost:" + p, true},
      {"127.0.0.1:" + p, "http://localhost:" + p, false},  // origin of the other host name
      {"localhost:" + p, "http://127.0.0.1:" + p, false},
      {"evil.example", "", false},
      {"evil.example:" + p, "", false},
      {"127.0.0.1:" + std::to_string(s.port() + 1), "", false},
      {"127.0.0.1", "", false},
      {"", "", false},
      {"127.0.0.1:" + p, "null", false},
      {"127.0.0.1:" + p, "http://evil.example", false},
      {"127.0.0.1:" + p, "https://127.0.0.1:" + p, false},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p + "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host + " Origin: " + c.origin);
    std::string origin = c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n";
    std::string page = Get(s.port(), "/view", c.host, origin);
    EXPECT_EQ(StatusOf(page), c.allowed ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Forbidden");
    Client ws(s.port());
    ws.Send("GET /echo HTTP/1.1\r\nHost: " + c.host + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
            "Sec-WebSocket-Key: x3JJHMbDL1EzLkh9GBhXDw==\r\n" + origin + "\r\n");
    EXPECT_EQ(StatusOf(ws.ReadHead()), c.allowed ? "HTTP/1.1 101 Switching Protocols" : "HTTP/1.1 403 Forbidden");
  }
  // An empty Origin header is still an Origin that names no server.
  EXPECT_EQ(StatusOf(Get(s.port(), "/", "127.0.0.1:" + p, "Origin: \r\n")), "HTTP/1.1 403 Forbidden");
  // A second Origin is refused like a second Host, whatever the first says.
  const std::string twoOrigins = "Origin: http://127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n";
  EXPECT_EQ(StatusOf(Get(s.port(), "/view", "127.0.0.1:" + p, twoOrigins)), "HTTP/1.1 403 Forbidden");
  Client ws(s.port());
  EXPECT_FALSE(ws.Upgrade(s.port(), "/echo", twoOrigins));
}

// The query is left out of r.path. "/api/quit" goes to the "/api/" route, while "/api" does not
// match it and falls back to "/". A GET has no body, so the api answer is just "api".
TEST(HttpServer, RoutesByLongestPattern) {
  EchoServer s;
  std::string host = "127.0.0.1:" + std::to_string(s.port());
  auto body = [&](const std::string& path) {
    std::string a = Get(s.port(), path, host);
    return a.substr(a.find("\r\n\r\n") + 4);
  };
  EXPECT_EQ(body("/anything?x=1"), "page /anything");
  EXPECT_EQ(body("/api/quit"), "api");
  EXPECT_EQ(body("/api"), "page /api");
}

// Content-Length 11 covers "hello world". Only 5 bytes arrive first, so the server must keep
// reading until the other 6 come after the pause.
TEST(HttpServer, ReadsABodyThatArrivesInPieces) {
  EchoServer s;
  Client c(s.port());
  c.Send("POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
         "\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello");
  std::this_thread::sleep_for(50ms);
  c.Send(" world");
  std::string answer = c.ReadToEnd();
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "apihello world");
}

TEST(HttpServer, SilentConnectionIsClosedButHandedOverOneStaysOpen) {
  // Sets a request-read time of 300ms, so silent connections end well inside the suite's wait
  // limit.
  EchoServer s({}, {.requestRead = 300ms});
  // Handed over first: its request-read time, were it still running, would
  // end before those of the connections opened after it.
  Client ws(s.port());
  ASSERT_TRUE(ws.Upgrade(s.port(), "/echo"));

  Client silent(s.port());
  EXPECT_TRUE(silent.EndsWithin(testsupport::kWaitLimit));
  // A request cut off in the middle of its headers gets the same treatment.
  Client partial(s.port());
  partial.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n");
  EXPECT_TRUE(partial.EndsWithin(testsupport::kWaitLimit));

  // The handed-over connection still echoes after the later connections were closed by their
  // timers.
  ASSERT_TRUE(ws.Send(ClientFrame(app::wsOp::kBinary, {1, 2, 3})));
  auto f = ws.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(HttpServer, KeepsAConnectionForSeveralRequests) {
  EchoServer s;
  Client c(s.port());
  std::string req = "GET /a HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n\r\n";
  // Two requests are pipelined in one send. "page /a" is 7 bytes, hence Content-Length: 7.
  c.Send(req + req);
  std::string head = c.ReadHead();
  EXPECT_NE(head.find("Content-Length: 7"), std::string::npos) << head;
  // The first body, then the second answer's head.
  std::string rest = c.ReadHead();
  EXPECT_EQ(rest.substr(0, 7), "page /a");
  EXPECT_NE(rest.find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST(WebSocket, BytesReadWithTheRequestReachTheEndpoint) {
  EchoServer s;
  Client c(s.port());
  auto frame = ClientFrame(app::wsOp::kText, ToBytes("early"));
  // The frame is sent in the same write as the request, so it reaches the server along with the
  // headers. The endpoint must still see it, and the key "a" with no Connection header still gets
  // 101.
  std::string req = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                    "\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a\r\n\r\n";
  req.append(frame.begin(), frame.end());
  c.Send(req);
  ASSERT_NE(c.ReadHead().find("101"), std::string::npos);
  auto f = c.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text(), "early");
}

TEST(WebSocket, ServerFramesUseTheShortestLengthForm) {
  // 125 fits the 7-bit length, and 126 and 65535 bracket the 16-bit form marked by 126. 65536
  // needs the 8-byte big-endian form marked by 127. 0x82 is FIN with binary, with no mask bit set.
  EchoServer s({125, 126, 65535, 65536});
  Client c(s.port());
  ASSERT_TRUE(c.Upgrade(s.port(), "/echo"));
  struct Want {
    size_t n;
    std::vector<uint8_t> header;
  } wants[] = {
      {125, {0x82, 125}},
      {126, {0x82, 126, 0x00, 0x7E}},
      {65535, {0x82, 126, 0xFF, 0xFF}},
      {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  std::vector<uint8_t> expected;
  for (const auto& w : wants) {
    expected.insert(expected.end(), w.header.begin(), w.header.end());
    auto p = Pattern(w.n);
    expected.insert(expected.end(), p.begin(), p.end());
  }
  // The endpoint keeps the connection open: the answer to a ping sent once
  // the frames are read comes right after them.
  std::string raw = c.ReadBytes(expected.size());
  EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.end()), expected);
  ASSERT_TRUE(c.Send(ClientFrame(app::wsOp::kPing, ToBytes("after"))));
  auto pong = c.ReadFrame();
  ASSERT_TRUE(pong);
  // 0x8A is FIN with the pong opcode.
  EXPECT_EQ(pong->first, 0x8A);
  EXPECT_EQ(pong->text(), "after");
}

TEST(WebSocket, OversizedClientFrameEndsTheConnection) {
  struct Case {
    const char* what;
    std::vector<uint8_t> header;
  } cases[] = {
      {"1,048,577 bytes", livetest::FrameHeader(2, 1048577, true)},
      {"64-bit length with its top bit set", {0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EchoServer s;
    Client client(s.port());
    ASSERT_TRUE(client.Upgrade(s.port(), "/echo"));
    client.Send(c.header);
    EXPECT_TRUE(client.EndsWithin(testsupport::kWaitLimit));
    EXPECT_TRUE(s.lastReadError().Is(app::ErrMessageTooLarge));
  }
}

TEST(WebSocket, LargestAllowedFrameIsRead) {
  EchoServer s;
  Client c(s.port());
  ASSERT_TRUE(c.Upgrade(s.port(), "/echo"));
  // 1<<20 bytes, the largest payload the endpoint still reads.
  auto payload = Pattern(1048576);
  ASSERT_TRUE(c.Send(ClientFrame(app::wsOp::kBinary, payload)));
  auto f = c.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, payload);
}

TEST(WebSocket, PingGetsPongWithSamePayloadAndOtherFramesAreSkipped) {
  EchoServer s;
  Client c(s.port());
  ASSERT_TRUE(c.Upgrade(s.port(), "/echo"));
  // Pong and continuation frames get no reply, and the unmasked text frame (last argument false)
  // is still echoed, so the pong and then that echo are the only frames back.
  c.Send(ClientFrame(app::wsOp::kPing, ToBytes("are you there")));
  c.Send(ClientFrame(app::wsOp::kPong, ToBytes("ignored")));
  c.Send(ClientFrame(app::wsOp::kContinuation, ToBytes("ignored too")));
  c.Send(ClientFrame(app::wsOp::kText, ToBytes("unmasked"), false));
  auto pong = c.ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, 0x8A);
  EXPECT_EQ(pong->text(), "are you there");
  auto echo = c.ReadFrame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->text(), "unmasked");
}

TEST(WebSocket, CloseFrameEndsTheConnection) {
  EchoServer s;
  Client c(s.port());
  ASSERT_TRUE(c.Upgrade(s.port(), "/echo"));
  // The close payload is the two-byte status 1000.
  c.Send(ClientFrame(app::wsOp::kClose, {0x03, 0xE8}));
  EXPECT_TRUE(c.EndsWithin(testsupport::kWaitLimit));
  EXPECT_TRUE(s.lastReadError().Is(app::ErrWsClosed));
}

TEST(WebSocket, WriteToAPageThatStopsReadingFailsAtTheDeadline) {
  app::HttpServer server(0);
  std::atomic<bool> failed{false};
  std::atomic<long> took{0};
  // Writes 1 MiB frames to a client that never reads, until the socket buffers fill and a write
  // fails. The limit of 200 writes bounds the loop if none ever fails.
  server.Handle("/ws", [&](app::HttpResponse& w, const app::HttpRequest& r) {
    auto up = app::wsUpgrade(w, r, 200ms);
    if (up.err) return;
    auto big = Pattern(1 << 20);
    for (int i = 0; i < 200 && !failed; ++i) {
      auto start = std::chrono::steady_clock::now();
      if (up.value->write(app::wsOp::kBinary, big)) {
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        failed = true;
      }
    }
  });
  ASSERT_TRUE(server.Listen().ok());
  server.Start();
  Client c(server.Port());
  ASSERT_TRUE(c.Upgrade(server.Port()));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return failed.load(); }));
  // 150ms leaves 50ms of slack under the 200ms write deadline.
  EXPECT_GE(took, 150);  // not before the deadline
}

// A page that sends pings and reads nothing: the pong that does not fit
// before the deadline ends the connection, so no frame follows a cut one.
TEST(WebSocket, PongThatTimesOutPartWayEndsTheConnection) {
  EchoServer s({}, {.frameWrite = 1s});
  Client c(s.port());
  ASSERT_TRUE(c.Upgrade(s.port(), "/echo"));
  constexpr size_t kPayload = 65536;
  // Ping i is filled with the low byte of i, so each pong shows which ping it answers. At most 400
  // pings of 64 KiB are sent, stopping at the first failed send.
  std::thread sender([&] {
    for (int i = 0; i < 400; ++i)
      if (!c.Send(ClientFrame(app::wsOp::kPing, std::vector<uint8_t>(kPayload, static_cast<uint8_t>(i))))) return;
  });
  sender.join();  // the server stopped taking pings: its pong write is stuck or the connection ended
  EXPECT_TRUE(testsupport::WaitUntil([&] { return s.ended(); }));
  // The read loop ended with a timeout, which is the pong write that did not finish within 1s.
  EXPECT_TRUE(s.lastReadError().Is(platform::ErrTimeout)) << s.lastReadError().Message();
  // What did arrive is whole pongs in order, up to at most one cut short at the very end.
  int pongs = 0;
  while (auto f = c.ReadFrame(2s)) {
    SCOPED_TRACE("pong " + std::to_string(pongs));
    ASSERT_EQ(f->first, 0x8A);
    ASSERT_EQ(f->payload.size(), kPayload);
    // Pong number k must be filled with k & 0xFF, the byte of the ping it answers.
    ASSERT_TRUE(std::all_of(f->payload.begin(), f->payload.end(), [&](uint8_t b) { return b == (pongs & 0xFF); }))
        << "a frame read from the middle of another";
    ++pongs;
  }
  EXPECT_GT(pongs, 0);
  EXPECT_TRUE(c.EndsWithin(testsupport::kWaitLimit));
}

TEST(WebSocket, UpgradeWithoutAConnectionCannotTakeItOver) {
  // A request that would pass the access rule, so the only failure left is the missing connection
  // behind the response.
  app::HttpResponse w;  // not backed by a connection
  app::HttpRequest r;
  r.serverPort = 8765;
  r.headers = {{"Host", "127.0.0.1:8765"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"}};
  auto up = app::wsUpgrade(w, r, 1s);
  EXPECT_EQ(up.err.Message(), "hijack unsupported");
}

}  // namespace
