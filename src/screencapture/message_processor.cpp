/*
 * Routes each packet body from the USB back end by its magic. ASYN packets are routed by the
 * subtype at offset 12, SYNC packets go to handleSync, and PING is answered with a PING. FEED
 * video and EAT audio sample buffers go to the consumer, and each parsed or damaged FEED is
 * answered with needMessage. SPRP, SRAT, TBAS and TJMP are only logged. An unknown magic or
 * subtype sends a message on the stop channel. CloseSession sends the stop packets, then waits on
 * releaseMu and releaseCv for the RELS packets that handleRels reports from the reader thread.
 */
#include "screencapture/message_processor.h"

#include "screencapture/common/byte_order.h"
#include "screencapture/packet/asyn_packets.h"
#include "screencapture/packet/header.h"
#include "screencapture/packet/host_packets.h"
#include "util/format.h"
#include "xlog/xlog.h"

namespace screencapture {

namespace {
// Packets that are only logged: their text, or the parse error.
template <typename Parse>
void logOnly(Parse parse, const util::Bytes& body, const char* errorText) {
  auto p = parse(body);
  if (p.err) return xlog::Error(errorText, p.err);
  xlog::Debugf("Rcv:{}", p.value.String());
}
}  // namespace

MessageProcessor::MessageProcessor(std::shared_ptr<UsbWriter> usbWriter, std::shared_ptr<StopChannel> stopSignal,
                                   std::shared_ptr<CmSampleBufConsumer> consumer, bool audioOnly,
                                   ClockBuilder clockBuilder, MessageProcessorTimings timings)
    : usbWriter(std::move(usbWriter)),
      stopSignal(std::move(stopSignal)),
      cmSampleBufConsumer(std::move(consumer)),
      clockBuilder(std::move(clockBuilder)),
      audioOnly(audioOnly),
      timings(timings) {}

std::shared_ptr<MessageProcessor> NewMessageProcessorWithClockBuilder(std::shared_ptr<UsbWriter> usbWriter,
                                                                      std::shared_ptr<StopChannel> stopSignal,
                                                                      std::shared_ptr<CmSampleBufConsumer> consumer,
                                                                      bool audioOnly, ClockBuilder clockBuilder,
                                                                      MessageProcessorTimings timings) {
  return std::make_shared<MessageProcessor>(std::move(usbWriter), std::move(stopSignal), std::move(consumer),
                                            audioOnly, std::move(clockBuilder), timings);
}

// Uses coremedia::NewCMClockWithHostTime as the clock builder; the WithClockBuilder variant lets
// tests supply their own clock.
std::shared_ptr<MessageProcessor> NewMessageProcessor(std::shared_ptr<UsbWriter> usbWriter,
                                                      std::shared_ptr<StopChannel> stopSignal,
                                                      std::shared_ptr<CmSampleBufConsumer> consumer, bool audioOnly,
                                                      MessageProcessorTimings timings) {
  return NewMessageProcessorWithClockBuilder(std::move(usbWriter), std::move(stopSignal), std::move(consumer),
                                             audioOnly, coremedia::NewCMClockWithHostTime, timings);
}

void MessageProcessor::ReceiveData(util::Bytes body) {
  // Four bytes are the least that holds a magic. Shorter bodies are logged and dropped without a
  // stop message.
  if (body.size() < 4) {
    xlog::Errorf("packet too short to hold its magic: {} bytes", body.size());
    return;
  }
  const uint32_t magic = common::ReadU32(body.data());
  switch (magic) {
    case packet::AsynPacketMagic:
      handleAsyn(body);
      return;
    case packet::SyncPacketMagic:
      handleSync(body);
      return;
    case packet::PingPacketMagic:
      xlog::Info("PING received");
      write(packet::NewPingPacketAsBytes());
      return;
    default:
      // Only the four magic bytes are shown, so a large unknown packet does not flood the log. The
      // stop is requested, but this call returns at once.
      xlog::Warnf("received unknown packet type: {}", util::Hex(body.span().first(4)));
      stop();
  }
}

void MessageProcessor::stop() {
  // A full channel already holds eight requests to end the capture.
  stopSignal->TrySend(StopSignal{});
}

void MessageProcessor::handleAsyn(const util::Bytes& body) {
  // Guards the read of the subtype at bytes 12 to 15. A short ASYN body is dropped without a stop
  // message.
  if (body.size() < packet::kHeaderLength) {
    xlog::Errorf("asyn packet too short to hold its type: {} bytes", body.size());
    return;
  }
  switch (common::ReadU32(body.data() + 12)) {
    case packet::FEED:
      handleFeed(body);
      return;
    case packet::EAT:
      handleEat(body);
      return;
    case packet::RELS:
      handleRels(body);
      return;
    case packet::SPRP:
      // Parsed only for the debug log. A parse failure is logged and never stops the capture.
      return logOnly(packet::NewAsynSprpPacketFromBytes, body, "Error parsing SPRP packet");
    case packet::SRAT:
      return logOnly(packet::NewAsynSratPacketFromBytes, body, "Error parsing srat packet");
    case packet::TBAS:
      return logOnly(packet::NewAsynTbasPacketFromBytes, body, "Error parsing tbas packet");
    case packet::TJMP:
      return logOnly(packet::NewAsynTjmpPacketFromBytes, body, "Error parsing tjmp packet");
    default:
      // An unknown subtype takes the same path as an unknown magic: it is logged, capped in
      // length, and a stop is requested.
      xlog::Warnf("received unknown async packet type: {}", util::HexCapped(body));
      stop();
  }
}

void MessageProcessor::handleFeed(const util::Bytes& body) {
  auto p = packet::NewAsynCmSampleBufPacketFromBytes(body);
  if (p.err) {
    // A damaged frame never ends the capture; the device still gets its NEED.
    xlog::Errorf("Error parsing FEED packet: {} {}", util::HexCapped(body), p.err);
    write(needMessage);
    return;
  }
  videoSamplesReceived++;
  // videoSamplesReceived is reset to 0 after every 500th parsed FEED, so the progress line appears
  // once per 500 frames. Its text is taken before Consume because the sample buffer is moved into
  // the consumer.
  const bool progressLine = videoSamplesReceived % 500 == 0;
  std::string text = progressLine ? p.value.String() : std::string();
  // A video consumer failure goes to xlog::Fatal, whereas an audio consumer failure is only a
  // warning.
  if (util::Error err = cmSampleBufConsumer->Consume(std::move(p.value.CMSampleBuf))) {
    xlog::Fatal("Failed writing sample data to Consumer", err);
  }
  if (progressLine) {
    xlog::Debugf("Rcv'd({}) last:{}", videoSamplesReceived, text);
    videoSamplesReceived = 0;
  }
  // The NEED is written after Consume returns, so the device is asked for the next frame only once
  // this one has been handed on.
  write(needMessage);
}

void MessageProcessor::handleEat(const util::Bytes& body) {
  // The count is taken before parsing, so EAT packets that fail to parse also count toward the
  // line every 100th packet.
  audioSamplesReceived++;
  auto p = packet::NewAsynCmSampleBufPacketFromBytes(body);
  if (p.err) {
    xlog::Warn("unknown eat");
    return;
  }
  const coremedia::CMTime deviceTime = p.value.CMSampleBuf.OutputPresentationTimestamp;
  const coremedia::CMTime localTime = localAudioClock.GetTime();
  // The first parsed EAT fixes the starting pair of device and local clock times. Later packets
  // only update the last-received pair.
  if (!firstAudioTimeTaken) {
    startTimeDeviceAudioClock = deviceTime;
    startTimeLocalAudioClock = localTime;
    firstAudioTimeTaken = true;
  }
  lastEatFrameReceivedDeviceAudioClockTime = deviceTime;
  lastEatFrameReceivedLocalAudioClockTime = localTime;
  // On a consumer error, this sample's progress check is skipped.
  if (util::Error err = cmSampleBufConsumer->Consume(std::move(p.value.CMSampleBuf))) {
    xlog::Warn("failed consuming audio buf", err);
    return;
  }
  if (audioSamplesReceived % 100 == 0) xlog::Debugf("RCV Audio Samples:{}", audioSamplesReceived);
}

void MessageProcessor::handleRels(const util::Bytes& body) {
  auto p = packet::NewAsynRelsPacketFromBytes(body);
  if (p.err) return xlog::Error("Error parsing RELS packet", p.err);
  xlog::Debugf("Rcv:{}", p.value.String());
  releaseSignal();
}

void MessageProcessor::releaseSignal() {
  std::lock_guard lock(releaseMu);
  // releasesReceived only counts RELS packets that arrive after CloseSession has set closing and
  // reset the counter.
  if (!closing) return;  // nobody will wait for it
  releasesReceived++;
  releaseCv.notify_all();
}

void MessageProcessor::CloseSession() {
  xlog::Info("Telling device to stop streaming..");
  {
    std::lock_guard lock(releaseMu);
    // closing and the counter are set under the lock before HPA0 goes out, so a RELS that answers
    // it quickly is counted rather than dropped.
    closing = true;
    releasesReceived = 0;
  }
  write(packet::NewAsynHPA0(deviceAudioClockRef.load()));
  write(packet::NewAsynHPD0());
  xlog::Info("Waiting for device to tell us to stop..");
  // Waits for two RELS packets, each wait lasting up to timings.releaseWait, so with the default
  // 3000 ms the total can reach 6 s. Because the predicate reads the count, both may already have
  // arrived before the first wait. A timeout returns without sending the final HPD0.
  for (int expected = 1; expected <= 2; expected++) {
    std::unique_lock lock(releaseMu);
    if (!releaseCv.wait_for(lock, timings.releaseWait, [&] { return releasesReceived >= expected; })) {
      xlog::Warn("Timed out waiting for device closing");
      return;
    }
  }
  write(packet::NewAsynHPD0());
  xlog::Info("OK. Ready to release USB Device.");
}

}  // namespace screencapture
