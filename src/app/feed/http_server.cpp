#include "app/feed/http_server.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/thread_name.h"
#include "util/text.h"
#include "xlog/xlog.h"

namespace app {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using RequestParser = http::request_parser<http::string_body>;

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding: '+' is a blank, %XX a byte; a broken escape stays as it is.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether the pattern serves the path: exactly, or as a folder above it.
bool PatternMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '/') return path.compare(0, pattern.size(), pattern) == 0;
  return path == pattern;
}

std::string Reason(int status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  return text.empty() ? "Unknown" : std::string(text);
}

HttpRequest RequestOf(const http::request<http::string_body>& msg, int port) {
  HttpRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto qmark = req.target.find('?');
  req.path = req.target.substr(0, qmark);
  if (qmark != std::string::npos) req.query = req.target.substr(qmark + 1);
  for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  req.serverPort = port;
  return req;
}

std::string Serialize(const HttpResponse& w, bool head, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(w.status()) + " " + Reason(w.status()) + "\r\n";
  bool hasType = false;
  for (const auto& [name, value] : w.headers()) {
    if (equalFold(name, "Content-Type")) hasType = true;
    out += name + ": " + value + "\r\n";
  }
  if (!hasType && !w.body().empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(w.body().size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += w.body();
  return out;
}

// Whether a Transfer-Encoding field goes on in a folded line. The parser
// joins such lines, which a reader that does not would take differently.
bool FoldedTransferEncoding(std::string_view header) {
  bool inField = false;
  for (size_t pos = 0; pos < header.size();) {
    size_t eol = std::min(header.find("\r\n", pos), header.size());
    std::string_view line = header.substr(pos, eol - pos);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (inField) return true;
    } else {
      auto colon = line.find(':');
      inField = colon != std::string_view::npos && equalFold(line.substr(0, colon), "Transfer-Encoding");
    }
    pos = eol + 2;
  }
  return false;
}

// Whether the request's transfer codings are exactly "chunked": one element
// in all its Transfer-Encoding fields (empty list elements aside), without
// parameters.
bool OnlyChunked(const HttpRequest& r) {
  size_t codings = 0;
  bool chunked = false;
  for (const auto& [name, value] : r.headers) {
    if (!equalFold(name, "Transfer-Encoding")) continue;
    std::string_view list = value;
    while (!list.empty()) {
      size_t comma = std::min(list.find(','), list.size());
      std::string element = util::TrimSpace(list.substr(0, comma));
      list.remove_prefix(std::min(comma + 1, list.size()));
      if (element.empty()) continue;
      ++codings;
      chunked = equalFold(element, "chunked");
    }
  }
  return codings == 1 && chunked;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalFold(n, name)) return v;
  return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFold(h.first, name)) return true;
  return false;
}

std::string HttpRequest::QueryValue(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    std::string name = QueryUnescape(pair.substr(0, eq));
    if (name == key) return eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
  }
  return {};
}

bool accessAllowed(const HttpRequest& r) {
  // A second Host header could name another site to a proxy or cache that
  // reads the last one: refuse such a request outright.
  // The same for Origin: a browser sends one, and a check of the first alone
  // would let a second one through to whoever reads the last.
  size_t hosts = 0, origins = 0;
  for (const auto& h : r.headers) {
    if (equalFold(h.first, "Host")) ++hosts;
    if (equalFold(h.first, "Origin")) ++origins;
  }
  if (hosts != 1 || origins > 1) return false;
  std::string port = std::to_string(r.serverPort);
  std::string host = r.Header("Host");
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) return false;
  return origins == 0 || r.Header("Origin") == "http://" + host;
}

void HttpResponse::SetHeader(std::string name, std::string value) {
  for (auto& h : headers_)
    if (equalFold(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  headers_.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::Error(int status, std::string_view text) {
  status_ = status;
  SetHeader("Content-Type", "text/plain; charset=utf-8");
  body_ = std::string(text);
}

util::Result<HijackedConn> HttpResponse::Hijack() {
  if (!socket_ || hijacked_) return {{}, util::Error("hijack unsupported")};
  hijacked_ = true;
  HijackedConn c{socket_, std::move(*buffered_)};
  buffered_->clear();
  return {std::move(c), {}};
}

struct HttpServer::Conn {
  std::shared_ptr<platform::Socket> socket;  // let go when the connection ends
  std::thread thread;
  bool done = false;
};

// The bytes of one connection: what was received and not yet used, and the
// deadline of the request being read.
class HttpServer::ConnReader {
 public:
  explicit ConnReader(const platform::Socket& socket) : socket_(socket) {}

  std::string buffered;
  std::string header;  // the last request's header as received

  void Rearm(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }
  // Receives more bytes; false when the peer ended, failed or is too slow.
  bool Fill() {
    char chunk[16384];
    auto got = socket_.Receive(chunk, sizeof chunk, deadline_);
    if (got.err || got.value == 0) return false;
    buffered.append(chunk, got.value);
    return true;
  }
  // Moves exactly n bytes into out.
  bool Read(uint64_t n, std::string& out) {
    while (buffered.size() < n)
      if (!Fill()) return false;
    out.assign(buffered, 0, n);
    buffered.erase(0, n);
    return true;
  }
  // Hands the parser what was received until it has the header (or, with
  // `whole`, the whole message): 0, the status with which to refuse the
  // request, or -1 when the connection ended.
  int Feed(RequestParser& parser, bool whole) {
    // Too long to hold: past the header, a chunk line or the trailer.
    const auto tooLong = [&] { return parser.is_header_done() ? 400 : 431; };
    while (!(whole ? parser.is_done() : parser.is_header_done())) {
      if (!buffered.empty()) {
        boost::beast::error_code ec;
        size_t used;
        try {
          used = parser.put(boost::asio::buffer(buffered.data(), buffered.size()), ec);
        } catch (const std::length_error&) {
          // A trailer field longer than the parser's field table can hold:
          // the trailer has no size limit of its own in the parser, and is
          // taken whole once its end has come.
          return tooLong();
        }
        // The parser takes a header only once it is whole.
        if (!whole && parser.is_header_done()) header.assign(buffered, 0, used);
        buffered.erase(0, used);
        if (ec == http::error::header_limit) return 431;
        if (ec == http::error::body_limit) return 413;
        if (ec && ec != http::error::need_more) return 400;
        if (used > 0) continue;
        // Otherwise a client could grow this buffer without end within the read deadline.
        if (buffered.size() > kMaxUnparsed) return tooLong();
      }
      if (!Fill()) return -1;
    }
    return 0;
  }
  // Reads and drops what the client still sends, until it ends, the time is
  // up or `limit` bytes were thrown away.
  void Drain(std::chrono::milliseconds d, uint64_t limit) {
    socket_.ShutdownSend();
    Rearm(d);
    uint64_t dropped = buffered.size();
    buffered.clear();
    while (dropped < limit && Fill()) {
      dropped += buffered.size();
      buffered.clear();
    }
  }

 private:
  const platform::Socket& socket_;
  Clock::time_point deadline_{};
};

// A Content-Length body handed to the handler as it arrives.
class HttpServer::LengthStream final : public BodyStream {
 public:
  LengthStream(ConnReader& in, uint64_t length) : in_(in), left_(length) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0 || n == 0) return {0, {}};
    if (in_.buffered.empty() && !in_.Fill()) return {0, util::Error("request body: the connection ended early")};
    size_t take = static_cast<size_t>(std::min<uint64_t>({n, left_, in_.buffered.size()}));
    in_.buffered.copy(buf, take);
    in_.buffered.erase(0, take);
    left_ -= take;
    return {take, {}};
  }
  uint64_t left() const { return left_; }

 private:
  ConnReader& in_;
  uint64_t left_;
};

HttpServer::HttpServer(int port, HttpServerTimings timings, size_t maxConnections)
    : port_(port), timings_(timings), maxConnections_(maxConnections) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(std::string pattern, HttpHandler handler, BodyLimit limit, BodyMode mode) {
  routes_.push_back({std::move(pattern), std::move(handler), std::move(limit), mode});
}

util::Error HttpServer::Listen() {
  auto l = platform::Listener::Listen("127.0.0.1", port_);
  if (l.err) return l.err;
  listener_ = std::move(l.value);
  port_ = listener_.Port();
  return {};
}

void HttpServer::Start() {
  acceptThread_ = std::thread([this] { Serve(); });
}

void HttpServer::Serve() {
  // One line until an accept succeeds, and one per flood at the cap: a line
  // for every retry or refused connection would fill the log file meanwhile.
  bool acceptFailing = false, atCap = false;
  for (;;) {
    auto accepted = listener_.Accept();
    std::unique_lock lock(mu_);
    if (stopping_) return;
    // Every connection left in conns_ after this is still being served.
    auto finished = TakeFinished();
    if (accepted.err) {
      // Out of descriptors, most likely: wait for a connection to give one
      // back rather than try again at once.
      if (!acceptFailing) xlog::Debugf("http accept: {}", accepted.err);
      acceptFailing = true;
      connEnded_.wait_for(lock, timings_.acceptRetry);
    } else if (conns_.size() >= maxConnections_) {
      acceptFailing = false;
      if (!atCap) xlog::Debugf("http: {} connections at once: more are closed until one ends", conns_.size());
      atCap = true;
    } else {
      acceptFailing = atCap = false;
      auto conn = std::make_shared<Conn>();
      conn->socket = std::make_shared<platform::Socket>(std::move(accepted.value));
      try {
        conn->thread = std::thread([this, conn] {
          platform::NameThisThread(kConnectionThreadName);
          // An escaped exception would end the whole process.
          try {
            ServeConn(conn->socket);
          } catch (const std::exception& e) {
            xlog::Errorf("http connection: {}", e.what());
          } catch (...) {
            xlog::Error("http connection: unknown failure");
          }
          Finish(conn);
        });
        conns_.push_back(std::move(conn));
      } catch (const std::system_error& e) {
        // No thread to be had: this connection is closed, the server goes on.
        xlog::Debugf("http: no thread for a connection: {}", e.what());
      }
    }
    lock.unlock();
    Join(finished);
  }  // a connection over the cap is closed here, with `accepted`
}

std::list<std::shared_ptr<HttpServer::Conn>> HttpServer::TakeFinished() {
  std::list<std::shared_ptr<Conn>> finished;
  for (auto it = conns_.begin(); it != conns_.end();) {
    auto next = std::next(it);
    if ((*it)->done) finished.splice(finished.end(), conns_, it);
    it = next;
  }
  return finished;
}

void HttpServer::Join(std::list<std::shared_ptr<Conn>>& finished) {
  for (auto& c : finished) c->thread.join();
  finished.clear();
}

void HttpServer::Finish(const std::shared_ptr<Conn>& conn) {
  std::shared_ptr<platform::Socket> socket;
  std::list<std::shared_ptr<Conn>> finished;
  {
    std::lock_guard lock(mu_);
    socket = std::move(conn->socket);
    finished = TakeFinished();
    conn->done = true;  // after TakeFinished: a thread never joins itself
  }
  connEnded_.notify_all();
  // The descriptor goes back now (a handler that took the connection over
  // has let it go by the time it returns), not when the next one is accepted.
  socket->Shutdown();
  socket.reset();
  // Those ended before this one: their threads are leaving or gone, and hold
  // no lock, so these joins are short.
  Join(finished);
}

void HttpServer::Stop() {
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    listener_.Shutdown();
    for (auto& c : conns_)
      if (c->socket) c->socket->Shutdown();
    conns.swap(conns_);
  }
  connEnded_.notify_all();
  if (acceptThread_.joinable()) acceptThread_.join();
  // A thread taken out of conns_ earlier is joined by the one that took it,
  // which is here or is the accept thread.
  Join(conns);
}

const HttpServer::Route* HttpServer::FindRoute(const std::string& path) const {
  const Route* best = nullptr;
  for (const auto& route : routes_)
    if (PatternMatches(route.pattern, path) && (best == nullptr || route.pattern.size() > best->pattern.size()))
      best = &route;
  return best;
}

void HttpServer::Dispatch(HttpResponse& w, const HttpRequest& r, const Route* route) {
  if (!accessAllowed(r)) {
    w.Error(kForbiddenStatus, kForbiddenBody);
    w.CloseAfter();
    return;
  }
  if (route == nullptr) {
    w.Error(404, "404 page not found");
    return;
  }
  route->handler(w, r);
}

void HttpServer::ServeConn(const std::shared_ptr<platform::Socket>& socket) {
  ConnReader in(*socket);
  while (ServeRequest(in, socket)) {
  }
}

util::Error HttpServer::Send(const platform::Socket& socket, std::string_view bytes) const {
  return socket.SendAll({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                        Clock::now() + timings_.responseWrite);
}

bool HttpServer::Refuse(ConnReader& in, const platform::Socket& socket, int status) const {
  HttpResponse w;
  w.Error(status, status == kForbiddenStatus ? kForbiddenBody
                  : status == 431            ? "request header too large"
                  : status == 413            ? "request body too large"
                  : status == 411            ? "length required"
                  : status == 501            ? "transfer coding not supported"
                                             : "bad request");
  if (!Send(socket, Serialize(w, false, true))) in.Drain(timings_.drain, kDrainLimit);
  return false;
}

std::optional<bool> HttpServer::ReadBody(ConnReader& in, const platform::Socket& socket, HttpRequest& req,
                                         uint64_t length, uint64_t limit, std::optional<LengthStream>* stream) const {
  uint64_t want = std::min(length, limit);
  if (want > 0 && equalFold(req.Header("Expect"), "100-continue") && Send(socket, "HTTP/1.1 100 Continue\r\n\r\n"))
    return std::nullopt;
  if (stream) {
    req.bodyStream = &stream->emplace(in, want);
  } else if (!in.Read(want, req.body)) {
    return std::nullopt;
  }
  return length > want;
}

bool HttpServer::ServeRequest(ConnReader& in, const std::shared_ptr<platform::Socket>& socket) {
  // The header first: the route and the access rule decide what of the body is read.
  RequestParser parser;
  parser.body_limit(boost::none);  // Beast would refuse a long body already at the header
  in.Rearm(timings_.requestRead);
  if (int status = in.Feed(parser, false)) return status > 0 && Refuse(in, *socket, status);

  HttpRequest req = RequestOf(parser.get(), port_);
  // Transfer codings whose last one is not chunked leave the body's end
  // unknown: taken as no body, the body would be read as the next request.
  // HTTP/1.0 has no transfer codings: a 1.0 reader on the way takes a chunked
  // body for the next request, so such a message's framing is not trusted.
  if (req.HasHeader("Transfer-Encoding") &&
      (!parser.chunked() || FoldedTransferEncoding(in.header) || parser.get().version() < 11))
    return Refuse(in, *socket, 400);
  // Chunked last, but with other codings before it or parameters: the body
  // would reach the handler still coded.
  if (parser.chunked() && !OnlyChunked(req)) return Refuse(in, *socket, 501);
  const Route* route = FindRoute(req.path);
  const bool allowed = accessAllowed(req);
  const uint64_t limit = allowed && route && route->limit ? route->limit(req) : 0;
  const bool streamed = allowed && route && route->mode == BodyMode::Streamed;
  bool bodyLeft = false;
  std::optional<LengthStream> stream;
  if (parser.chunked() && streamed) return Refuse(in, *socket, 411);
  if (parser.chunked()) {
    if (!allowed) return Refuse(in, *socket, kForbiddenStatus);
    parser.body_limit(limit);
    parser.eager(true);
    if (int status = in.Feed(parser, true)) return status > 0 && Refuse(in, *socket, status);
    req.body = std::move(parser.get().body());
  } else {
    auto left = ReadBody(in, *socket, req, parser.content_length().value_or(0), limit, streamed ? &stream : nullptr);
    if (!left) return false;
    bodyLeft = *left;
  }

  HttpResponse w(socket, &in.buffered);
  try {
    Dispatch(w, req, route);
  } catch (const std::exception& e) {
    xlog::Errorf("http {}: {}", req.path, e.what());
    if (w.hijacked()) return false;
    w = HttpResponse();
    w.Error(500, "internal error");
  }
  if (w.hijacked()) return false;
  // Unread body bytes would be taken for the next request; what the handler
  // left of a streamed body is thrown away like the rest.
  if (stream && stream->left() > 0) bodyLeft = true;
  bool close = !parser.get().keep_alive() || bodyLeft || w.closeAfter();
  if (Send(*socket, Serialize(w, req.method == "HEAD", close))) return false;
  if (bodyLeft) in.Drain(timings_.drain, kDrainLimit);
  return !close;
}

}  // namespace app
