#pragma once
// The local HTTP server: one thread per connection, the access rule for every
// request (Host and Origin must name this server), routes by path, and the
// hand-over of a connection with the bytes already read (the live feed).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/socket.h"
#include "util/error.h"

namespace app {

// The port the program serves on.
constexpr int kServerPort = 8765;

struct HttpServerTimings {
  // A connection that does not deliver a whole request in this time is
  // closed, so a silent client cannot hold a thread. A handed-over
  // connection is not subject to it.
  std::chrono::milliseconds requestRead{10000};
  // An answer that the client does not take in this time ends the connection.
  std::chrono::milliseconds responseWrite{5000};
  // After an answer to a request whose body was not read whole, the rest is
  // read and thrown away for at most this long (and kDrainLimit bytes)
  // before the connection closes, so that the client gets the answer
  // instead of a reset.
  std::chrono::milliseconds drain{2000};
  // An accept that failed (out of descriptors, mostly) is tried again when a
  // connection ends and gives its descriptor back, or after this long.
  std::chrono::milliseconds acceptRetry{50};
};

// The most connections served at once; a connection beyond them is closed as
// soon as it is accepted. A local process could otherwise take every
// descriptor and thread of the program. Pages never come near it: 2,000
// parallel requests were served with at most 148 connection threads.
constexpr size_t kMaxConnections = 256;

// The name of each connection's thread, so that its threads can be told from
// the program's own in a process listing.
constexpr const char* kConnectionThreadName = "http conn";

// The most unread body bytes thrown away before a connection closes.
constexpr uint64_t kDrainLimit = 262144;

// The most bytes held while the parser waits for the end of one element it
// cannot take in parts: a chunk's size line (its extensions have no limit of
// their own), the trailer (neither has it) or a header beyond the parser's
// own limit. Far above any real chunk line or trailer.
constexpr size_t kMaxUnparsed = 65536;

// The body of a request on a route that streams it: the handler reads it in
// pieces, at most the route's limit. Valid during the handler's call only.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Up to n bytes; 0 at the end of the body (or of the limit). An error when
  // the connection fails or ends early.
  virtual util::Result<size_t> Read(char* buf, size_t n) = 0;
};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;   // after '?', not decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // empty on a streamed route
  BodyStream* bodyStream = nullptr;  // set on a streamed route
  int serverPort = 0;  // the port of the server that received it

  // The first value of a header (name in any letter case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of a query parameter, decoded; empty when absent.
  std::string QueryValue(std::string_view key) const;
};

// Header names and tokens compare without regard to letter case.
bool equalFold(std::string_view a, std::string_view b);

// True when the request may be served: it has one Host header, naming this
// server (127.0.0.1:port or localhost:port), and at most one Origin, which,
// when present, is exactly the origin of that same host and port.
bool accessAllowed(const HttpRequest& r);
// The answer to a request that breaks the access rule; its connection ends
// with it, as nothing more from that client is served.
constexpr int kForbiddenStatus = 403;
constexpr std::string_view kForbiddenBody = "forbidden";

// A connection taken over from the server, with what it had already read.
struct HijackedConn {
  std::shared_ptr<platform::Socket> socket;
  std::string buffered;
};

// What a handler answers. The server sends it after the handler returns,
// unless the handler took the connection over.
class HttpResponse {
 public:
  HttpResponse() = default;  // without a connection: Hijack is not offered
  HttpResponse(std::shared_ptr<platform::Socket> socket, std::string* buffered)
      : socket_(std::move(socket)), buffered_(buffered) {}

  void SetHeader(std::string name, std::string value);
  void SetStatus(int status) { status_ = status; }
  // Ends the connection once this answer is sent.
  void CloseAfter() { closeAfter_ = true; }
  void Write(std::string_view body) { body_ += body; }
  // Status, content type text/plain and the text as body.
  void Error(int status, std::string_view text);

  // Takes the connection over: the server sends no answer and reads no more
  // requests; the connection is shut down when the handler returns (a
  // handler that takes it over serves it on this thread until it ends).
  util::Result<HijackedConn> Hijack();

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  bool hijacked() const { return hijacked_; }
  bool closeAfter() const { return closeAfter_; }

 private:
  std::shared_ptr<platform::Socket> socket_;
  std::string* buffered_ = nullptr;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool hijacked_ = false;
  bool closeAfter_ = false;
};

using HttpHandler = std::function<void(HttpResponse&, const HttpRequest&)>;
// How many body bytes a route reads, decided from the request's header (its
// body is still empty). What lies beyond is not read: the handler sees the
// first bytes only, and the connection closes after the answer.
using BodyLimit = std::function<uint64_t(const HttpRequest&)>;
// Buffered: the body is read whole before the handler runs. Streamed: the
// handler reads it from HttpRequest::bodyStream, so a large body never sits
// in memory; such a route accepts only bodies with a Content-Length (411
// otherwise).
enum class BodyMode { Buffered, Streamed };

// Threads: a connection's thread gives its descriptor back itself when the
// connection ends, and joins the threads of connections that ended before it;
// the accept loop joins them too, and Stop the rest, so every thread is
// joined whether or not another connection ever comes.
class HttpServer {
 public:
  // Port 0 takes a free port (tests); the Host rule follows the bound port.
  explicit HttpServer(int port, HttpServerTimings timings = {}, size_t maxConnections = kMaxConnections);
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // A pattern ending in "/" also serves every path below it; the longest
  // matching pattern wins. Register before serving. Without a limit the
  // route reads no body.
  void Handle(std::string pattern, HttpHandler handler, BodyLimit limit = {}, BodyMode mode = BodyMode::Buffered);

  // Takes the address 127.0.0.1:port; may be called again after a failure.
  util::Error Listen();
  int Port() const { return port_; }
  // Accepts connections until Stop; each is served on a thread of its own.
  void Serve();
  // Serve() on a thread of the server's own.
  void Start();
  // Ends accepting, shuts every connection down and waits for their threads.
  void Stop();

 private:
  struct Conn;
  struct Route {
    std::string pattern;
    HttpHandler handler;
    BodyLimit limit;
    BodyMode mode;
  };
  class ConnReader;
  class LengthStream;
  void ServeConn(const std::shared_ptr<platform::Socket>& socket);
  // One request and its answer; false when the connection must end.
  bool ServeRequest(ConnReader& in, const std::shared_ptr<platform::Socket>& socket);
  // Answers with the status and closes the connection; always false.
  bool Refuse(ConnReader& in, const platform::Socket& socket, int status) const;
  // Reads up to the limit of a body of `length` bytes, or with `stream` hands
  // that much to the handler as it arrives: whether bytes were left unread,
  // or nothing when the connection ended.
  std::optional<bool> ReadBody(ConnReader& in, const platform::Socket& socket, HttpRequest& req, uint64_t length,
                               uint64_t limit, std::optional<LengthStream>* stream) const;
  util::Error Send(const platform::Socket& socket, std::string_view bytes) const;
  const Route* FindRoute(const std::string& path) const;
  void Dispatch(HttpResponse& w, const HttpRequest& r, const Route* route);
  // Takes the connections that have ended out of conns_ (mu_ held), so what
  // stays there is being served; their threads are joined after mu_ is released.
  std::list<std::shared_ptr<Conn>> TakeFinished();
  static void Join(std::list<std::shared_ptr<Conn>>& finished);
  // On the connection's own thread, once it is served.
  void Finish(const std::shared_ptr<Conn>& conn);

  int port_;
  const HttpServerTimings timings_;
  const size_t maxConnections_;
  std::vector<Route> routes_;
  platform::Listener listener_;
  std::thread acceptThread_;

  std::mutex mu_;  // guards conns_, stopping_ and each Conn's socket and done
  std::condition_variable connEnded_;  // a connection ended, or Stop
  std::list<std::shared_ptr<Conn>> conns_;  // being served, or ended and not yet joined
  bool stopping_ = false;
};

}  // namespace app
