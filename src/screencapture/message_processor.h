#pragma once
// The host side of one screen-capture conversation with an Apple device:
// answers its requests, keeps the host clocks it asks about, sends NEED after
// every video frame, hands sample buffers to the consumer and runs the
// orderly stop. One processor per capture attempt.
//
// Threads: ReceiveData runs on the back end's reader thread, one packet at a
// time; CloseSession on another thread while the reader may still deliver.
// The two meet only through the writer (which serialises its callers), the
// release hand-over and the device audio clock reference.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "screencapture/coremedia/cmclock.h"
#include "screencapture/coremedia/cmtime.h"
#include "screencapture/interfaces.h"
#include "util/bytes.h"

namespace screencapture {

struct MessageProcessorTimings {
  // CloseSession waits this long for each of the device's two RELS.
  std::chrono::milliseconds releaseWait{3000};
};

// Host clock references announced in the replies (wrap-around addition).
constexpr uint64_t kCwpaClockRefOffset = 1000;      // localAudioClock
constexpr uint64_t kCvrpClockRefOffset = 0x1000AF;  // no host clock
constexpr uint64_t kClokClockRefOffset = 0x10000;   // clock

// The SKEW reply outside this range (or not a number) is the nominal rate.
constexpr double kNominalAudioRate = 48000.0;
constexpr double kMinAudioRate = 47760.0;
constexpr double kMaxAudioRate = 48240.0;

using ClockBuilder = std::function<coremedia::CMClock(uint64_t clockRef)>;

class MessageProcessor : public UsbDataReceiver {
 public:
  MessageProcessor(std::shared_ptr<UsbWriter> usbWriter, std::shared_ptr<StopChannel> stopSignal,
                   std::shared_ptr<CmSampleBufConsumer> consumer, bool audioOnly, ClockBuilder clockBuilder,
                   MessageProcessorTimings timings);

  // Handles one packet body (the frame without its length) completely.
  void ReceiveData(util::Bytes body) override;
  // HPA0, HPD0, up to two RELS (each waited for up to releaseWait), HPD0.
  void CloseSession() override;

 private:
  void handleSync(const util::Bytes& body);
  void handleAsyn(const util::Bytes& body);
  void handleCwpa(const util::Bytes& body);
  void handleCvrp(const util::Bytes& body);
  void handleClok(const util::Bytes& body);
  void handleTime(const util::Bytes& body);
  void handleAfmt(const util::Bytes& body);
  void handleSkew(const util::Bytes& body);
  void handleOg(const util::Bytes& body);
  void handleStop(const util::Bytes& body);
  void handleFeed(const util::Bytes& body);
  void handleEat(const util::Bytes& body);
  void handleRels(const util::Bytes& body);
  void write(std::span<const uint8_t> frame) { usbWriter->WriteDataToUsb(frame); }
  void stop();
  void releaseSignal();

  std::shared_ptr<UsbWriter> usbWriter;
  std::shared_ptr<StopChannel> stopSignal;
  coremedia::CMClock clock;
  coremedia::CMClock localAudioClock;
  uint64_t needClockRef = 0;
  std::vector<uint8_t> needMessage;
  int64_t audioSamplesReceived = 0;
  int64_t videoSamplesReceived = 0;
  std::shared_ptr<CmSampleBufConsumer> cmSampleBufConsumer;
  ClockBuilder clockBuilder;
  // Written by the reader (CWPA), read by the close-down thread.
  std::atomic<uint64_t> deviceAudioClockRef{0};
  bool firstAudioTimeTaken = false;
  coremedia::CMTime startTimeDeviceAudioClock;
  coremedia::CMTime startTimeLocalAudioClock;
  coremedia::CMTime lastEatFrameReceivedDeviceAudioClockTime;
  coremedia::CMTime lastEatFrameReceivedLocalAudioClockTime;
  bool audioOnly;
  MessageProcessorTimings timings;

  // The release hand-over: RELS packets are counted only while CloseSession
  // runs (from its start, so one that arrives between HPA0 and the wait still
  // counts); the reader never waits for the close-down thread.
  std::mutex releaseMu;
  std::condition_variable releaseCv;
  bool closing = false;
  int releasesReceived = 0;
};

std::shared_ptr<MessageProcessor> NewMessageProcessor(std::shared_ptr<UsbWriter> usbWriter,
                                                      std::shared_ptr<StopChannel> stopSignal,
                                                      std::shared_ptr<CmSampleBufConsumer> consumer, bool audioOnly,
                                                      MessageProcessorTimings timings = {});
std::shared_ptr<MessageProcessor> NewMessageProcessorWithClockBuilder(std::shared_ptr<UsbWriter> usbWriter,
                                                                      std::shared_ptr<StopChannel> stopSignal,
                                                                      std::shared_ptr<CmSampleBufConsumer> consumer,
                                                                      bool audioOnly, ClockBuilder clockBuilder,
                                                                      MessageProcessorTimings timings = {});

}  // namespace screencapture
