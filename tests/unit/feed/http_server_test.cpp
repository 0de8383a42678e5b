// How the local server reads request bodies: each route's limit, what happens
// to the bytes beyond it, and that every request gets an answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "app/feed/http_server.h"
#include "support/proc_counts.h"
#include "support/wait_until.h"
#include "ws_client.h"

using namespace std::chrono_literals;
using livetest::Client;

namespace {

// "/small/" reads 10 body bytes, "/big/" 64 MiB, "/none" none; each answers
// with the number of body bytes it saw and their first 12. "/boom" throws.
class BodyServer {
 public:
  BodyServer() {
    auto echo = [](app::HttpResponse& w, const app::HttpRequest& r) {
      w.Write(std::to_string(r.body.size()) + ":" + r.body.substr(0, 12));
    };
    server_.Handle("/small/", echo, [](const app::HttpRequest&) -> uint64_t { return 10; });
    server_.Handle("/big/", echo, [](const app::HttpRequest&) -> uint64_t { return 64 << 20; });
    server_.Handle("/none", echo);
    server_.Handle("/boom", [](app::HttpResponse&, const app::HttpRequest&) { throw std::runtime_error("boom"); });
    EXPECT_TRUE(server_.Listen().ok());
    server_.Start();
  }
  int port() const { return server_.Port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  // Room for a busy machine to send and take the largest bodies.
  app::HttpServer server_{0, {testsupport::kWaitLimit, testsupport::kWaitLimit, testsupport::kWaitLimit}};
};

std::string Post(const BodyServer& s, const std::string& path, const std::string& body,
                 const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: " + s.host() + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "\r\n" + body;
}

std::string BodyOf(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }
bool Closes(const std::string& head) { return head.find("Connection: close\r\n") != std::string::npos; }

TEST(HttpServerBody, EachRouteReadsUpToItsLimitAndClosesWhenBytesWereLeft) {
  BodyServer s;
  struct Case {
    std::string path;
    size_t size;
    std::string answer;
    bool closes;
  } cases[] = {
      {"/small/a", 0, "0:", false},
      {"/small/a", 10, "10:abcdefghij", false},
      {"/small/a", 11, "10:abcdefghij", true},
      {"/small/a", 100000, "10:abcdefghij", true},
      {"/none", 5, "0:", true},
      {"/big/a", 2 * 1024 * 1024, "2097152:abcdefghijkl", false},  // over Beast's own default limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size));
    std::string body(c.size, 'x');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    Client cl(s.port());
    std::thread sender([&] { cl.Send(Post(s, c.path, body)); });
    std::string head = cl.ReadHead();
    sender.join();
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK", 0), 0u) << head;
    EXPECT_EQ(Closes(head), c.closes) << head;
    // A connection kept open serves the next request too.
    if (!c.closes) cl.Send("GET /none HTTP/1.1\r\nHost: " + s.host() + "\r\nConnection: close\r\n\r\n");
    std::string rest = cl.ReadToEnd();
    EXPECT_EQ(rest.substr(0, c.answer.size()), c.answer);
    EXPECT_EQ(rest.size() > c.answer.size(), !c.closes) << rest;
  }
}

TEST(HttpServerBody, ConnectionStaysUsableAfterABodyReadWhole) {
  BodyServer s;
  Client c(s.port());
  c.Send(Post(s, "/small/x", "12345") + "GET /none HTTP/1.1\r\nHost: " + s.host() + "\r\nConnection: close\r\n\r\n");
  std::string all = c.ReadToEnd();
  EXPECT_NE(all.find("\r\n\r\n5:12345HTTP/1.1 200 OK"), std::string::npos) << all;
  EXPECT_EQ(all.substr(all.size() - 2), "0:");
}

TEST(HttpServerBody, EveryRequestGetsAnAnswer) {
  BodyServer s;
  struct Case {
    std::string name, request, status;
  } cases[] = {
      {"chunked body over the limit",
       "POST /small/a HTTP/1.1\r\nHost: " + s.host() + "\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" +
           std::string(20, 'y') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"header over its limit", "GET / HTTP/1.1\r\nHost: " + s.host() + "\r\nX: " + std::string(20000, 'z') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"chunk line that never ends",
       "POST /big/a HTTP/1.1\r\nHost: " + s.host() + "\r\nTransfer-Encoding: chunked\r\n\r\n0;a=" +
           std::string(app::kMaxUnparsed + 20000, 'b'),
       "HTTP/1.1 400 Bad Request"},
      {"malformed request line", "GET\x01 / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"handler that throws", "GET /boom HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error"},
      {"two Host headers", "GET /none HTTP/1.1\r\nHost: " + s.host() + "\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"foreign Host with a body",
       "POST /big/a HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 4\r\n\r\ndata", "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(s.port());
    cl.Send(c.request);
    std::string head = cl.ReadHead();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.status) << head;
  }
  // The server still serves after the handler's failure.
  Client cl(s.port());
  EXPECT_EQ(BodyOf(cl.Exchange("GET /none HTTP/1.1\r\nHost: " + s.host() + "\r\nConnection: close\r\n\r\n")), "0:");
}

// A trailer field too long for the parser's field table is refused like the
// other requests too large to hold: with an answer, then the connection ends.
// The field is sent in two parts, so that it is whole only once the server
// holds most of it, still under its limit on unparsed bytes.
TEST(HttpServerBody, ATrailerFieldTooLongToHoldGetsAnAnswer) {
  BodyServer s;
  Client cl(s.port());
  const std::string value(66000, 'v');
  cl.Send("POST /big/a HTTP/1.1\r\nHost: " + s.host() + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Late: " +
          value.substr(0, 65000));
  cl.Send(value.substr(65000) + "\r\n\r\n");
  std::string all = cl.ReadToEnd();
  EXPECT_EQ(all.substr(0, all.find("\r\n")), "HTTP/1.1 400 Bad Request") << all.substr(0, 200);
  EXPECT_TRUE(Closes(all)) << all.substr(0, 200);
}

// Only a last coding of "chunked" says where the body ends; anything else is
// refused (400) and the connection closed, so the body is never read as a
// request. Codings before chunked, or parameters, would leave the body coded:
// not implemented (501), and closed the same way.
TEST(HttpServerBody, TransferEncodingMustBeChunkedAlone) {
  BodyServer s;
  const std::string smuggled = "GET /none HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", smuggled.size());
  const std::string chunk = size + ("\r\n" + smuggled) + "\r\n0\r\n\r\n";
  struct Case {
    std::string codings, status;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", "HTTP/1.1 200 OK"},
      {"Transfer-Encoding: CHUNKED\r\n", "HTTP/1.1 200 OK"},
      {"Transfer-Encoding: xchunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: chunked, identity\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: identity\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: \r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding:\r\n chunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: identity,\r\n chunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: chunked, \r\n", "HTTP/1.1 200 OK"},
      {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding: chunked;q=1\r\n", "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 400 Bad Request"},  // chunked at most once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codings);
    Client cl(s.port());
    cl.Send("POST /big/a HTTP/1.1\r\nHost: " + s.host() + "\r\nConnection: close\r\n" + c.codings + "\r\n" + chunk);
    std::string all = cl.ReadToEnd();
    EXPECT_EQ(all.substr(0, all.find("\r\n")), c.status) << all;
    // Exactly one answer: the body was not taken for a second request.
    EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all;
    EXPECT_TRUE(Closes(all)) << all;
  }
}

// HTTP/1.0 knows no transfer codings: a chunked body in a 1.0 request that
// asks to stay open is refused and the connection closed, so what follows it
// is never served as a request of its own.
TEST(HttpServerBody, TransferEncodingInAnHttp10RequestIsRefused) {
  BodyServer s;
  Client cl(s.port());
  cl.Send("POST /big/a HTTP/1.0\r\nHost: " + s.host() +
          "\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
          "GET /none HTTP/1.1\r\nHost: " + s.host() + "\r\nConnection: close\r\n\r\n");
  std::string all = cl.ReadToEnd();
  EXPECT_EQ(all.substr(0, all.find("\r\n")), "HTTP/1.1 400 Bad Request") << all;
  EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all;
}

TEST(HttpServerBody, ExpectContinueGetsTheGoAheadBeforeTheBody) {
  BodyServer s;
  Client c(s.port());
  c.Send("POST /small/a HTTP/1.1\r\nHost: " + s.host() + "\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadHead(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("abc");
  EXPECT_EQ(c.ReadHead().rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST(HttpServerBody, TimingDefaults) {
  app::HttpServerTimings t;
  EXPECT_EQ(t.requestRead, 10000ms);
  EXPECT_EQ(t.responseWrite, 5000ms);
  EXPECT_EQ(t.drain, 2000ms);
  EXPECT_EQ(t.acceptRetry, 50ms);
  EXPECT_EQ(app::kMaxConnections, 256u);
}

class PingServer {
 public:
  explicit PingServer(size_t maxConnections, app::HttpServerTimings timings = {})
      : server_(0, timings, maxConnections) {
    server_.Handle("/ping", [](app::HttpResponse& w, const app::HttpRequest&) { w.Write("pong"); });
    EXPECT_TRUE(server_.Listen().ok());
    server_.Start();
  }
  int port() const { return server_.Port(); }
  // One request on a connection of its own: the body, empty when there was no answer.
  std::string Ping() const {
    Client c(port());
    std::string answer =
        c.Exchange("GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\nConnection: close\r\n\r\n");
    return answer.empty() ? "" : BodyOf(answer);
  }

 private:
  app::HttpServer server_;
};

// A connection that ends gives its descriptor and thread back then, not when
// the next connection comes.
TEST(HttpServerConnections, AnEndedConnectionGivesItsDescriptorAndThreadBackAtOnce) {
  PingServer s(app::kMaxConnections);  // no connection before the count: its thread could still be leaving
  const size_t fds = testsupport::OpenDescriptors(), threads = testsupport::ThreadCount();
  {
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<Client>(s.port()));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ThreadCount() >= threads + 40; })) << testsupport::ThreadCount();
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::OpenDescriptors() <= fds; })) << testsupport::OpenDescriptors() << " > " << fds;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ThreadCount() <= threads; })) << testsupport::ThreadCount() << " > " << threads;
}

TEST(HttpServerConnections, AConnectionBeyondTheCapIsClosedAtOnce) {
  // A request timeout far beyond the test's wait: only the cap can end the
  // connection in that time.
  app::HttpServerTimings patient;
  patient.requestRead = 10min;
  PingServer s(3, patient);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Client>(s.port()));
  // Ended, without an answer.
  Client over(s.port());
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(over.ReadToEnd(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, testsupport::kWaitLimit);
  // A slot that comes free serves the next connection.
  idle.pop_back();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return s.Ping() == "pong"; }));
}

}  // namespace
