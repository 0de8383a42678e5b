#include "app/feed/http_server.h"

#include <atomic>
#include <cctype>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "xlog/xlog.h"

namespace app {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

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
  std::string port = std::to_string(r.serverPort);
  std::string host = r.Header("Host");
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) return false;
  return !r.HasHeader("Origin") || r.Header("Origin") == "http://" + host;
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
  std::shared_ptr<platform::Socket> socket;
  std::thread thread;
  std::atomic<bool> done{false};
};

HttpServer::HttpServer(int port, HttpServerTimings timings) : port_(port), timings_(timings) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(std::string pattern, HttpHandler handler) {
  routes_.emplace_back(std::move(pattern), std::move(handler));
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
  for (;;) {
    auto accepted = listener_.Accept();
    if (accepted.err) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      // Out of descriptors, most likely: give the open connections time to end.
      xlog::Debugf("http accept: {}", accepted.err);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::lock_guard lock(mu_);
    if (stopping_) return;
    ReapFinished();
    auto conn = std::make_shared<Conn>();
    conn->socket = std::make_shared<platform::Socket>(std::move(accepted.value));
    conn->thread = std::thread([this, conn] {
      ServeConn(conn->socket);
      conn->socket->Shutdown();
      conn->done = true;
    });
    conns_.push_back(std::move(conn));
  }
}

void HttpServer::ReapFinished() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpServer::Stop() {
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    listener_.Shutdown();
    for (auto& c : conns_) c->socket->Shutdown();
    conns.swap(conns_);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto& c : conns) c->thread.join();
}

void HttpServer::Dispatch(HttpResponse& w, const HttpRequest& r) {
  if (!accessAllowed(r)) {
    w.Error(kForbiddenStatus, kForbiddenBody);
    return;
  }
  const HttpHandler* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [pattern, handler] : routes_) {
    if (PatternMatches(pattern, r.path) && (best == nullptr || pattern.size() > bestLen)) {
      best = &handler;
      bestLen = pattern.size();
    }
  }
  if (best == nullptr) {
    w.Error(404, "404 page not found");
    return;
  }
  (*best)(w, r);
}

void HttpServer::ServeConn(const std::shared_ptr<platform::Socket>& socket) {
  std::string buffered;  // read from the socket, not yet parsed
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    auto deadline = Clock::now() + timings_.requestRead;
    while (!parser.is_done()) {
      if (!buffered.empty()) {
        boost::beast::error_code ec;
        size_t used = parser.put(boost::asio::buffer(buffered.data(), buffered.size()), ec);
        if (ec && ec != http::error::need_more) return;  // malformed request: drop the connection
        buffered.erase(0, used);
        if (parser.is_done()) break;
        if (used > 0) continue;
      }
      char chunk[16384];
      auto got = socket->Receive(chunk, sizeof chunk, deadline);
      if (got.err || got.value == 0) return;
      buffered.append(chunk, got.value);
    }

    auto& msg = parser.get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto qmark = req.target.find('?');
    req.path = req.target.substr(0, qmark);
    if (qmark != std::string::npos) req.query = req.target.substr(qmark + 1);
    for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(msg.body());
    req.serverPort = port_;

    HttpResponse w(socket, &buffered);
    Dispatch(w, req);
    if (w.hijacked()) return;
    bool close = !msg.keep_alive();
    std::string out = Serialize(w, req.method == "HEAD", close);
    auto sent = socket->SendAll({reinterpret_cast<const uint8_t*>(out.data()), out.size()},
                                Clock::now() + timings_.responseWrite);
    if (sent || close) return;
  }
}

}  // namespace app
