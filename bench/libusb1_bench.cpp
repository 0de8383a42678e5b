// Throughput of the libusb-1.0 capture's three read settings against the
// virtual iPhone: one 100 kB packet per iteration, handed to a receiver that
// only counts.
#include <benchmark/benchmark.h>

#include <thread>

#include "screencapture/discovery_libusb1.h"
#include "screencapture/session_libusb1.h"
#include "screencapture/switches.h"
#include "virtual_usb.h"
#include "arrival_counter.h"
#include "xlog/xlog.h"

namespace {

class CountingReceiver : public screencapture::UsbDataReceiver, public ArrivalCounter {
 public:
  void ReceiveData(util::Bytes) override { Add(); }
  void CloseSession() override {}
};

void BM_Libusb1Read(benchmark::State& state) {
  xlog::SetLevel(xlog::kError);
  // The read size and the number of parallel reads are process-wide switches, set from the
  // arguments before the adapter starts.
  screencapture::ReadSize = static_cast<int>(state.range(0));
  screencapture::ParallelReads = static_cast<int>(state.range(1));
  auto& bus = fakeusb1::Bus::Get();
  bus.Reset();
  auto spec = fakeusb1::IphoneSpec();
  spec.qtModeAtStart = true;
  auto dev = bus.Plug(spec);
  auto device = screencapture::FindIosDevice("").value;

  std::vector<uint8_t> frame(100000, 0x5A);
  // A 4-byte little-endian length that counts the whole packet: 100000 gives A0 86 01 00.
  frame[0] = static_cast<uint8_t>(frame.size());
  frame[1] = static_cast<uint8_t>(frame.size() >> 8);
  frame[2] = static_cast<uint8_t>(frame.size() >> 16);
  frame[3] = 0;

  CountingReceiver rec;
  screencapture::StopChannel stop(screencapture::kStopChannelCapacity);
  screencapture::UsbAdapter adapter;
  // StartReading runs until stop.Send, and its result is dropped.
  std::thread capture([&] { (void)adapter.StartReading(device, rec, stop); });  // ends with the stop signal
  int64_t n = 0;
  // One packet is in flight at a time: each iteration waits until the receiver has counted it, so
  // the time covers send to delivery.
  for (auto _ : state) {
    dev->Send(fakeusb1::kQtIn, frame);
    rec.WaitFor(++n);
  }
  stop.Send({});
  capture.join();
  state.SetBytesProcessed(n * static_cast<int64_t>(frame.size()));
  // Puts the switches back to 16384 and 1 so a later benchmark in this process does not run with
  // this one's settings.
  screencapture::ReadSize = 16384;
  screencapture::ParallelReads = 1;
}

BENCHMARK(BM_Libusb1Read)->ArgNames({"read_size", "parallel"})->Args({16384, 1})->Args({512, 1})->Args({16384, 4})->UseRealTime();

}  // namespace
