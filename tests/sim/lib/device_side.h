#pragma once
// The device side of the screen-capture protocol: a scripted iPhone that
// sends its requests and media as frames, takes the host's frames and checks
// each one against what the protocol requires.
//
// Use:
//   sim::Script script;
//   script.Ping().Cwpa().Afmt().Cvrp().Clok().Time().Og().Feed(au, true).Eat(pcm).Skew().Stop();
//   sim::DeviceSide device(script, options);
//   // device -> host: whole frames (length included) or a byte stream
//   std::optional<Vec> frame = device.NextFrame(timeout);   or   device.Read(buf, max, timeout);
//   // host -> device: every write of the host (whole frames, or a stream cut anywhere)
//   device.HostWrite(bytes);
//   device.WaitDone(timeout); EXPECT_TRUE(device.Problems().empty());
//
// Pacing, as a device does it: after each step the device waits until every
// host frame that step calls for has arrived (a SYNC request waits for its
// reply, and for CWPA also HPD1 twice and HPA1; a FEED waits for its NEED; a
// PING for the echo) before it sends the next step. Steps that call for
// nothing (EAT!, SPRP, SRAT, TBAS, TJMP, RELS, unknown types) follow at once.
//
// The stop: HPA0 and HPD0 are checked whenever they come; the device answers
// HPA0 with one RELS and the first HPD0 with another, as many as
// `Options::relsAtStop` allows (0, 1 or 2). A final HPD0 is only valid after
// two RELS.
//
// Every host frame that is not what the device waits for, or differs in one
// byte from what it must be, is recorded in Problems(). Host PINGs (the
// watchdog's) are counted, not answered. All methods are thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/lib/device_encoder.h"

namespace sim {

using device::Vec;

struct Step {
  enum class Kind {
    Ping, Cwpa, Cvrp, Afmt, Clok, Time, Og, Skew, Stop,  // requests
    Feed, Eat, Rels, Sprp, Srat, Tbas, Tjmp,            // one-way messages
    UnknownMagic, UnknownSync, UnknownAsyn, Raw,
    Pause,                                              // sends nothing for a while
    AwaitPings,                                         // sends nothing until the host PINGed
  };
  Kind kind = Kind::Raw;
  Vec data;                        // Feed: AVCC access unit; Eat: PCM; Raw: a whole frame
  bool withFormat = false;         // Feed: carry the format description (avcC)
  uint64_t pts = 0;                // Feed, Eat: presentation time ...
  uint32_t scale = 0;              // ... and its scale
  std::optional<double> skewRate;  // Skew: the exact rate to expect, else any in 47760..48240
  std::chrono::milliseconds pause{};  // Pause: how long
  int pings = 0;                      // AwaitPings: how many
};

class Script {
 public:
  Script& Ping();
  Script& Cwpa();
  Script& Cvrp();
  Script& Afmt();
  Script& Clok();
  Script& Time();
  Script& Og();
  Script& Skew(std::optional<double> expectedRate = std::nullopt);
  Script& Stop();
  // A video frame; with `withFormat` it carries the avcC record of Options.
  Script& Feed(Vec avccAccessUnit, bool withFormat, uint64_t pts, uint32_t scale = 600);
  // Audio at 48 kHz: `pts` counts samples.
  Script& Eat(Vec pcm, uint64_t pts);
  Script& Rels();
  Script& Sprp();
  Script& Srat();
  Script& Tbas();
  Script& Tjmp();
  Script& UnknownMagic();
  Script& UnknownSync();
  Script& UnknownAsyn();
  Script& Raw(Vec frame);  // sent as it is; calls for nothing
  // Nothing is sent for `d` (counted from when the previous step's answers
  // have all arrived); then the next step.
  Script& Pause(std::chrono::milliseconds d);
  // Nothing is sent until the host has sent n more PINGs (its watchdog's, or
  // an echo the device still waits for); then the next step.
  Script& AwaitPings(int n);

  const std::vector<Step>& steps() const { return steps_; }

 private:
  Script& add(Step::Kind kind, Vec data = {}, uint64_t pts = 0, uint32_t scale = 0);
  std::vector<Step> steps_;
};

class DeviceSide {
 public:
  struct Options {
    uint64_t audioClockRef = 0x7f11aa000010;  // the CWPA's DeviceClockRef
    uint64_t videoClockRef = 0x7f11bb000020;  // the CVRP's DeviceClockRef
    uint64_t clokClockRef = 0x7f11cc000005;   // the CLOK's ClockRef
    int relsAtStop = 2;                       // RELS sent during the stop handshake
    bool audioOnly = false;                   // the host sends no HPD1
    Vec avcC;                                 // the format description's avcC record
    uint32_t width = 1170, height = 2532;
  };

  explicit DeviceSide(const Script& script);
  DeviceSide(const Script& script, Options options);
  DeviceSide(const DeviceSide&) = delete;
  DeviceSide& operator=(const DeviceSide&) = delete;

  // The next whole frame the device sends; empty after the time-out.
  std::optional<Vec> NextFrame(std::chrono::milliseconds timeout);
  // Up to `max` bytes of the device's outgoing stream (frames cut anywhere);
  // 0 after the time-out.
  size_t Read(uint8_t* buf, size_t max, std::chrono::milliseconds timeout);
  // Bytes the host wrote; frames may be whole or split across calls.
  void HostWrite(std::span<const uint8_t> bytes);

  // Every step sent and everything it called for received.
  bool Done() const;
  bool WaitDone(std::chrono::milliseconds timeout) const;

  std::vector<std::string> Problems() const;
  // Host frames received, by name ("rply", "need", "hpd1", "hpa1", "hpd0", "hpa0", "ping").
  int Count(const std::string& name) const;
  int EmptyWrites() const;
  int RelsSent() const;
  std::vector<Vec> HostFrames() const;

 private:
  struct Expect {
    std::string name;
    std::function<std::string(const Vec&)> check;  // empty text when the frame is right
  };

  void emitLocked();
  // Waits until something is to be sent, resuming after a pause on the way.
  bool waitOutgoingLocked(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout);
  void sendLocked(Vec frame);
  void handleFrameLocked(const Vec& frame);
  void problemLocked(std::string text);
  void expectExactLocked(std::string name, Vec frame);

  const std::vector<Step> steps_;
  const Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  size_t nextStep_ = 0;
  std::optional<std::chrono::steady_clock::time_point> resumeAt_;  // inside a pause
  uint64_t nextCorrelation_ = 0x1000;
  std::deque<Expect> expected_;
  std::deque<Vec> outgoing_;
  size_t outgoingOffset_ = 0;  // bytes of outgoing_.front() already read
  Vec input_;
  std::vector<Vec> hostFrames_;
  std::vector<std::string> problems_;
  std::map<std::string, int> counts_;
  int emptyWrites_ = 0;
  bool clockAnswered_ = false;
  bool hpa0Seen_ = false;
  int hpd0Seen_ = 0;
  int relsSent_ = 0;
};

}  // namespace sim
