// The live feed under test for the browser: the local server with the hub at
// "/ws" and, for this test only, the decode page at "/test/live", fed by the
// file-driven test source (TARVEX_FAKE). Prints "PORT <n>", then "CACHED"
// once the hub holds the first frames of a group, which it holds until a page
// has joined however long the browser takes to start; then the frames go on
// live. Serves until its standard input closes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/media/av_sink.h"
#include "app/feed/http_server.h"
#include "app/feed/hub.h"
#include "app/feed/test_source.h"
#include "platform/file.h"
#include "platform/process_info.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: feed_server PAGE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string page{std::istreambuf_iterator<char>(in), {}};
  platform::IgnoreBrokenPipes();

  app::hub feed;
  app::HttpServer server(0);
  server.Handle("/ws", [&](app::HttpResponse& w, const app::HttpRequest& r) { feed.serve(w, r); });
  server.Handle("/test/live", [&](app::HttpResponse& w, const app::HttpRequest&) {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.SetHeader("Cache-Control", "no-store");
    w.Write(page);
  });
  if (auto err = server.Listen()) {
    std::fprintf(stderr, "listen: %s\n", err.Message().c_str());
    return 1;
  }
  server.Start();

  app::avSink sink;
  int frames = 0;  // the capture thread's alone
  std::atomic<bool> ending{false};
  sink.onVideo = [&](const util::Bytes& au, bool key) {
    feed.video(au, key);
    if (++frames != 10) return;
    std::printf("CACHED\n");
    std::fflush(stdout);
    while (feed.presence().clients == 0 && !ending) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  sink.onAudio = [&](const util::Bytes& pcm) { feed.audio(pcm); };
  screencapture::StopChannel stop(screencapture::kStopChannelCapacity);
  util::Error played;
  std::thread capture([&] { played = app::runFake(sink, stop); });

  std::printf("PORT %d\n", server.Port());
  std::fflush(stdout);
  while (!platform::ReadStdinLine().empty()) {
  }
  ending = true;
  stop.TrySend({});
  capture.join();
  server.Stop();
  if (played) std::fprintf(stderr, "test source: %s\n", played.Message().c_str());
  return played ? 1 : 0;
}
