/*
 * Plays the device side of a capture session from a Script. emitLocked turns steps into outgoing
 * frames, and each step queues the host frames it then expects. HostWrite splits the host's bytes
 * into frames and checks each one against the front expectation. It then calls emitLocked again,
 * so the script moves forward only as the host answers. NextFrame and Read drain the outgoing
 * queue and share outgoingOffset_; a wait in either also ends a pending Pause. All state sits
 * under mu_, changed_ is signalled whenever the queues or the script position move, and mismatches
 * go into problems_ without stopping the run.
 */
#include "sim/lib/device_side.h"

#include <cstring>

#include <fmt/format.h>

namespace sim {
using namespace device;

namespace {

// Expected replies carry the clock ref the device sent plus one of these offsets; with
// audioClockRef 7 the CWPA reply must hold 1007.
constexpr uint64_t kCwpaOffset = 1000;
constexpr uint64_t kCvrpOffset = 0x1000AF;
constexpr uint64_t kClokOffset = 0x10000;

// Little-endian, matching how the frames are checked byte by byte.
uint32_t ReadU32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t ReadU64(const uint8_t* p) { return uint64_t(ReadU32(p)) | uint64_t(ReadU32(p + 4)) << 32; }
// The code whose wire bytes stand at p ("cnys" -> "sync").
std::string CodeAt(const uint8_t* p) { return std::string{char(p[3]), char(p[2]), char(p[1]), char(p[0])}; }

// Only the first 64 bytes are shown: a 100-byte frame gives 128 hex digits followed by "...".
std::string HexCapped(const Vec& v) {
  std::string out;
  for (size_t i = 0; i < v.size() && i < 64; i++) out += fmt::format("{:02x}", v[i]);
  if (v.size() > 64) out += "...";
  return out;
}

// An empty result means the frames match; every caller tests for empty.
std::string Differs(const Vec& got, const Vec& want) {
  if (got == want) return {};
  return fmt::format("got {} want {}", HexCapped(got), HexCapped(want));
}

Vec F32One() { return {0x00, 0x00, 0x80, 0x3f}; }

// These are the first 20 bytes of a reply of the given total length, for replies whose tail is
// checked field by field.
Vec ReplyHeader(uint64_t correlation, uint32_t length) { return Cat({U32(length), Code("rply"), U64(correlation), U32(0)}); }

}  // namespace

// Steps run in the order they are added; each builder returns the script so calls chain.
Script& Script::add(Step::Kind kind, Vec data, uint64_t pts, uint32_t scale) {
  Step s;
  s.kind = kind;
  s.data = std::move(data);
  s.pts = pts;
  s.scale = scale;
  steps_.push_back(std::move(s));
  return *this;
}

Script& Script::Ping() { return add(Step::Kind::Ping); }
Script& Script::Cwpa() { return add(Step::Kind::Cwpa); }
Script& Script::Cvrp() { return add(Step::Kind::Cvrp); }
Script& Script::Afmt() { return add(Step::Kind::Afmt); }
Script& Script::Clok() { return add(Step::Kind::Clok); }
Script& Script::Time() { return add(Step::Kind::Time); }
Script& Script::Og() { return add(Step::Kind::Og); }
// Without a rate, the SKEW reply is accepted anywhere in a band around 48000.
Script& Script::Skew(std::optional<double> rate) {
  add(Step::Kind::Skew);
  steps_.back().skewRate = rate;
  return *this;
}
Script& Script::Stop() { return add(Step::Kind::Stop); }
Script& Script::Feed(Vec au, bool withFormat, uint64_t pts, uint32_t scale) {
  add(Step::Kind::Feed, std::move(au), pts, scale);
  steps_.back().withFormat = withFormat;
  return *this;
}
// The time scale is fixed at 48000.
Script& Script::Eat(Vec pcm, uint64_t pts) { return add(Step::Kind::Eat, std::move(pcm), pts, 48000); }
Script& Script::Rels() { return add(Step::Kind::Rels); }
Script& Script::Sprp() { return add(Step::Kind::Sprp); }
Script& Script::Srat() { return add(Step::Kind::Srat); }
Script& Script::Tbas() { return add(Step::Kind::Tbas); }
Script& Script::Tjmp() { return add(Step::Kind::Tjmp); }
Script& Script::UnknownMagic() { return add(Step::Kind::UnknownMagic); }
Script& Script::UnknownSync() { return add(Step::Kind::UnknownSync); }
Script& Script::UnknownAsyn() { return add(Step::Kind::UnknownAsyn); }
Script& Script::Raw(Vec frame) { return add(Step::Kind::Raw, std::move(frame)); }
// Sending stops until the time has passed; only a reader waiting in NextFrame or Read resumes it.
Script& Script::Pause(std::chrono::milliseconds d) {
  add(Step::Kind::Pause);
  steps_.back().pause = d;
  return *this;
}
// Sends nothing, but holds the script until n host pings have arrived.
Script& Script::AwaitPings(int n) {
  add(Step::Kind::AwaitPings);
  steps_.back().pings = n;
  return *this;
}

DeviceSide::DeviceSide(const Script& script) : DeviceSide(script, Options{}) {}

// The first steps are emitted here, so frames are queued before any reader asks.
DeviceSide::DeviceSide(const Script& script, Options options) : steps_(script.steps()), options_(std::move(options)) {
  std::lock_guard lock(mu_);
  emitLocked();
}

void DeviceSide::sendLocked(Vec frame) {
  outgoing_.push_back(std::move(frame));
  changed_.notify_all();
}

void DeviceSide::problemLocked(std::string text) { problems_.push_back(std::move(text)); }

void DeviceSide::expectExactLocked(std::string name, Vec frame) {
  expected_.push_back({std::move(name), [want = std::move(frame)](const Vec& got) { return Differs(got, want); }});
}

void DeviceSide::emitLocked() {
  const Options& o = options_;
  // Stops at the first step that leaves expectations, at a pending pause, or at the end of the
  // script.
  while (nextStep_ < steps_.size() && expected_.empty() && !resumeAt_) {
    const Step& s = steps_[nextStep_++];
    // Every step takes a correlation number, even steps with no sync frame, so each number depends
    // on all earlier steps.
    const uint64_t corr = nextCorrelation_++;
    switch (s.kind) {
      case Step::Kind::Ping:
        sendLocked(PingFrame());
        expectExactLocked("ping", PingFrame());
        break;
      case Step::Kind::Cwpa:
        sendLocked(SyncFrame("cwpa", 1, corr, U64(o.audioClockRef)));
        // The host must answer in this order: two hpd1 frames (none when audio only), the reply,
        // then hpa1.
        if (!o.audioOnly) {
          expectExactLocked("hpd1", Hpd1Frame());
          expectExactLocked("hpd1", Hpd1Frame());
        }
        expectExactLocked("rply", ReplyFrame(corr, U64(o.audioClockRef + kCwpaOffset)));
        expectExactLocked("hpa1", Hpa1Frame(o.audioClockRef));
        break;
      case Step::Kind::Cvrp:
        sendLocked(SyncFrame("cvrp", 1, corr, Cat({U64(o.videoClockRef), CvrpDictionary()})));
        expectExactLocked("need", HostAsynFrame("need", o.videoClockRef));
        expectExactLocked("rply", ReplyFrame(corr, U64(o.videoClockRef + kCvrpOffset)));
        break;
      case Step::Kind::Afmt:
        sendLocked(SyncFrame("afmt", o.audioClockRef + kCwpaOffset, corr, AudioFormat48k()));
        expectExactLocked("rply", AfmtReplyFrame(corr));
        break;
      case Step::Kind::Clok: {
        sendLocked(SyncFrame("clok", o.clokClockRef, corr));
        Vec want = ReplyFrame(corr, U64(o.clokClockRef + kClokOffset));
        // Records whether the CLOK reply was right, which decides the scale the later TIME reply
        // must carry.
        expected_.push_back({"rply", [this, want](const Vec& got) {
                               clockAnswered_ = got == want;
                               return Differs(got, want);
                             }});
        break;
      }
      case Step::Kind::Time:
        sendLocked(SyncFrame("time", o.clokClockRef + kClokOffset, corr));
        expected_.push_back({"rply", [this, corr](const Vec& got) -> std::string {
                               // 44 bytes is the 20-byte header, an 8-byte value, 4-byte scale and
                               // flags, and an 8-byte epoch.
                               if (got.size() != 44) return fmt::format("TIME reply of {} bytes", got.size());
                               if (Vec(got.begin(), got.begin() + 20) != ReplyHeader(corr, 44)) {
                                 return "TIME reply header " + HexCapped(got);
                               }
                               uint64_t value = ReadU64(got.data() + 20);
                               uint32_t scale = ReadU32(got.data() + 28), flags = ReadU32(got.data() + 32);
                               uint64_t epoch = ReadU64(got.data() + 36);
                               // Before any CLOK the host answers from its zero clock.
                               uint32_t wantScale = clockAnswered_ ? 1000000000 : 0;
                               if (scale != wantScale || flags != 1 || epoch != 0 || (!clockAnswered_ && value != 0)) {
                                 return fmt::format("TIME reply time {}/{} flags {} epoch {}", value, scale, flags, epoch);
                               }
                               return {};
                             }});
        break;
      case Step::Kind::Og:
        sendLocked(SyncFrame("go! ", o.videoClockRef, corr, U32(0)));
        expectExactLocked("rply", ReplyFrame(corr, U32(0)));
        break;
      case Step::Kind::Skew:
        sendLocked(SyncFrame("skew", o.audioClockRef + kCwpaOffset, corr));
        expected_.push_back({"rply", [corr, rate = s.skewRate](const Vec& got) -> std::string {
                               // 28 bytes is the 20-byte header plus one 8-byte double.
                               if (got.size() != 28) return fmt::format("SKEW reply of {} bytes", got.size());
                               if (Vec(got.begin(), got.begin() + 20) != ReplyHeader(corr, 28)) {
                                 return "SKEW reply header " + HexCapped(got);
                               }
                               double d;
                               std::memcpy(&d, got.data() + 20, 8);
                               // A given rate must match exactly; otherwise the band is 48000 ±
                               // 240.
                               if (rate ? d != *rate : !(d >= 47760.0 && d <= 48240.0)) {
                                 return fmt::format("SKEW reply rate {}", d);
                               }
                               return {};
                             }});
        break;
      case Step::Kind::Stop:
        sendLocked(SyncFrame("stop", o.videoClockRef, corr));
        expectExactLocked("rply", ReplyFrame(corr, U32(0)));
        break;
      case Step::Kind::Feed:
        sendLocked(AsynFrame("feed", o.videoClockRef,
                             VideoSampleBuffer(s.pts, s.scale, s.data, s.withFormat ? &o.avcC : nullptr, o.width, o.height)));
        // Each feed is answered by one need.
        expectExactLocked("need", HostAsynFrame("need", o.videoClockRef));
        break;
      case Step::Kind::Eat:
        sendLocked(AsynFrame("eat!", o.audioClockRef, AudioSampleBuffer(s.pts, s.scale, s.data)));
        break;
      case Step::Kind::Rels:
        sendLocked(AsynFrame("rels", o.audioClockRef));
        break;
      case Step::Kind::Sprp:
        sendLocked(AsynFrame("sprp", o.videoClockRef, StrEntry("ObeyEmptyMediaMarkers", El("bulv", {1}))));
        break;
      case Step::Kind::Srat:
        sendLocked(AsynFrame("srat", o.videoClockRef, Cat({F32One(), F32One(), device::Time(12345, 1000000000)})));
        break;
      case Step::Kind::Tbas:
        sendLocked(AsynFrame("tbas", o.videoClockRef, U64(o.videoClockRef + 1)));
        break;
      case Step::Kind::Tjmp:
        sendLocked(AsynFrame("tjmp", o.videoClockRef, Vec(20, 0x11)));
        break;
      case Step::Kind::UnknownMagic:
        // A 20-byte frame whose magic is an unknown code.
        sendLocked(Cat({U32(20), Code("nope"), U64(0), Code("feed")}));
        break;
      case Step::Kind::UnknownSync:
        sendLocked(SyncFrame("zzzz", 1, corr));
        break;
      case Step::Kind::UnknownAsyn:
        sendLocked(AsynFrame("zzzz", 1));
        break;
      case Step::Kind::Raw:
        sendLocked(s.data);
        break;
      case Step::Kind::Pause:
        // Setting resumeAt_ ends the loop until waitOutgoingLocked clears it.
        resumeAt_ = std::chrono::steady_clock::now() + s.pause;
        break;
      case Step::Kind::AwaitPings:
        for (int i = 0; i < s.pings; i++) expectExactLocked("ping", PingFrame());
        break;
    }
  }
  // Notifies even when nothing was emitted, so WaitDone re-checks after each host write.
  changed_.notify_all();
}

void DeviceSide::HostWrite(std::span<const uint8_t> bytes) {
  std::lock_guard lock(mu_);
  // Empty writes are only counted and never parsed.
  if (bytes.empty()) {
    emptyWrites_++;
    return;
  }
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  // Frames may arrive split or joined: a 30-byte write led by a 28-byte frame handles that frame
  // and keeps 2 bytes for the next write.
  while (input_.size() >= 4) {
    uint32_t length = ReadU32(input_.data());
    // A length below 8 cannot hold the length and a code; framing is lost, so the buffer is
    // dropped.
    if (length < 8) {
      problemLocked(fmt::format("host frame with length {}", length));
      input_.clear();
      break;
    }
    if (input_.size() < length) break;
    Vec frame(input_.begin(), input_.begin() + length);
    input_.erase(input_.begin(), input_.begin() + length);
    handleFrameLocked(frame);
  }
  // Satisfied expectations may let the next steps run.
  emitLocked();
}

// Host frames are named by their code, or by their type at offset 16 for asyn frames. Pings, hpa0
// and hpd0 are checked out of band; every other frame consumes the front expectation.
void DeviceSide::handleFrameLocked(const Vec& frame) {
  hostFrames_.push_back(frame);
  std::string name = CodeAt(frame.data() + 4);
  if (name == "asyn") {
    if (frame.size() < 20) return problemLocked("asyn host frame of " + std::to_string(frame.size()) + " bytes");
    name = CodeAt(frame.data() + 16);
  }
  counts_[name]++;
  if (name == "ping") {
    if (auto diff = Differs(frame, PingFrame()); !diff.empty()) problemLocked("ping: " + diff);
    // A ping consumes an expectation only when one is waiting at the front.
    if (!expected_.empty() && expected_.front().name == "ping") expected_.pop_front();
    return;  // otherwise the host's watchdog
  }
  if (name == "hpa0") {
    if (auto diff = Differs(frame, HostAsynFrame("hpa0", options_.audioClockRef)); !diff.empty()) problemLocked("hpa0: " + diff);
    hpa0Seen_ = true;
    // With relsAtStop, one rels follows hpa0 and a second follows the first hpd0; the second hpd0
    // must come after both.
    if (options_.relsAtStop >= 1 && relsSent_ == 0) {
      relsSent_++;
      sendLocked(AsynFrame("rels", options_.audioClockRef));
    }
    return;
  }
  if (name == "hpd0") {
    if (auto diff = Differs(frame, HostAsynFrame("hpd0", 1)); !diff.empty()) problemLocked("hpd0: " + diff);
    if (!hpa0Seen_) problemLocked("hpd0 before hpa0");
    hpd0Seen_++;
    if (hpd0Seen_ == 1) {
      if (options_.relsAtStop >= 2 && relsSent_ == 1) {
        relsSent_++;
        sendLocked(AsynFrame("rels", options_.videoClockRef));
      }
    } else if (hpd0Seen_ == 2) {
      if (relsSent_ < 2) problemLocked("final hpd0 without two rels");
    } else {
      problemLocked("more than two hpd0");
    }
    return;
  }
  // A wrong name still pops the expectation, so later frames are compared against the next ones.
  if (expected_.empty()) return problemLocked("unexpected host frame " + name + ": " + HexCapped(frame));
  Expect e = std::move(expected_.front());
  expected_.pop_front();
  if (e.name != name) return problemLocked("expected " + e.name + ", got " + name + ": " + HexCapped(frame));
  if (auto diff = e.check(frame); !diff.empty()) problemLocked(name + ": " + diff);
}

// Wakes at the earlier of the deadline and a pending resume, so a pause ends even while a reader
// is blocked.
bool DeviceSide::waitOutgoingLocked(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (resumeAt_ && Clock::now() >= *resumeAt_) {
      resumeAt_.reset();
      emitLocked();
    }
    if (!outgoing_.empty()) return true;
    if (Clock::now() >= deadline) return false;
    // Waking for a resume reruns emitLocked before the queue is checked again.
    changed_.wait_until(lock, resumeAt_ ? std::min(deadline, *resumeAt_) : deadline);
  }
}

std::optional<Vec> DeviceSide::NextFrame(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!waitOutgoingLocked(lock, timeout)) return std::nullopt;
  // Starts at outgoingOffset_, so a frame partly taken by Read comes out as its remainder.
  Vec frame(outgoing_.front().begin() + static_cast<std::ptrdiff_t>(outgoingOffset_), outgoing_.front().end());
  outgoing_.pop_front();
  outgoingOffset_ = 0;
  changed_.notify_all();
  return frame;
}

// Copies across frame boundaries until max is reached; returns 0 on timeout. With max 10 and
// frames of 28 and 20 bytes, it returns the first 10 bytes and keeps offset 10.
size_t DeviceSide::Read(uint8_t* buf, size_t max, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!waitOutgoingLocked(lock, timeout)) return 0;
  size_t n = 0;
  while (n < max && !outgoing_.empty()) {
    const Vec& front = outgoing_.front();
    size_t take = std::min(max - n, front.size() - outgoingOffset_);
    std::memcpy(buf + n, front.data() + outgoingOffset_, take);
    n += take;
    outgoingOffset_ += take;
    if (outgoingOffset_ == front.size()) {
      outgoing_.pop_front();
      outgoingOffset_ = 0;
    }
  }
  changed_.notify_all();
  return n;
}

// True once every step has run, nothing is expected and every frame has been read.
bool DeviceSide::Done() const {
  std::lock_guard lock(mu_);
  return nextStep_ == steps_.size() && expected_.empty() && outgoing_.empty();
}

bool DeviceSide::WaitDone(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout,
                           [&] { return nextStep_ == steps_.size() && expected_.empty() && outgoing_.empty(); });
}

std::vector<std::string> DeviceSide::Problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}
int DeviceSide::Count(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(name);
  return it == counts_.end() ? 0 : it->second;
}
int DeviceSide::EmptyWrites() const {
  std::lock_guard lock(mu_);
  return emptyWrites_;
}
int DeviceSide::RelsSent() const {
  std::lock_guard lock(mu_);
  return relsSent_;
}
// Includes every complete frame parsed so far, pings and bad frames among them.
std::vector<Vec> DeviceSide::HostFrames() const {
  std::lock_guard lock(mu_);
  return hostFrames_;
}

}  // namespace sim
