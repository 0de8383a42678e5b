#pragma once
// The DevTools protocol over a browser's remote-debugging pipe: JSON messages
// separated by a NUL byte, commands answered by replies carrying their id.
//
// Threads: one reader thread, started by the constructor and joined by the
// destructor, reads the pipe, settles waiting calls and hands every event to
// onEvent (on the reader thread: it must not call call(), whose reply only
// that thread can deliver; post() is allowed). call() and post() are
// thread-safe; writeMu_ keeps messages whole. The reader ends when the
// browser closes its end, so the owner ends the browser before destroying
// this. Writing to a browser that has just ended raises SIGPIPE, which the
// program ignores from its start.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "util/error.h"

namespace app {

class CdpConnection {
 public:
  using EventHandler = std::function<void(const nlohmann::json& message)>;

  // toBrowser is the browser's descriptor 3, fromBrowser its descriptor 4.
  // onEnd runs once on the reader thread when the pipe closes.
  CdpConnection(platform::File toBrowser, platform::File fromBrowser, EventHandler onEvent,
                std::function<void()> onEnd);
  ~CdpConnection();
  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;

  // Sends a command and waits for its reply's result, at most `timeout`.
  // The browser's error reply becomes an error naming the method.
  util::Result<nlohmann::json> call(const std::string& method, const nlohmann::json& params,
                                    const std::string& sessionId, std::chrono::milliseconds timeout);
  // Sends a command whose reply nobody waits for.
  util::Error post(const std::string& method, const nlohmann::json& params, const std::string& sessionId = {});

  // Makes the write end close now; the browser then ends (its pipe closed).
  void closeWrite();

 private:
  struct Pending {
    bool done = false;
    nlohmann::json reply;
  };

  util::Error send(int64_t id, const std::string& method, const nlohmann::json& params,
                   const std::string& sessionId);
  void readLoop();
  void dispatch(const std::string& text);

  platform::File to_, from_;
  EventHandler onEvent_;
  std::function<void()> onEnd_;
  std::mutex writeMu_;  // guards to_ and nextId_
  int64_t nextId_ = 0;
  std::mutex mu_;  // guards pending_ and ended_
  std::condition_variable settled_;
  std::map<int64_t, Pending> pending_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace app
