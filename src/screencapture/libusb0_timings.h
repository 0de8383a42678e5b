#pragma once
// Every wait of the libusb0 capture in one place; tests scale them down.
#include <chrono>

namespace screencapture {

// Wait before the next attempt on a silent device; the application reads it too.
inline constexpr std::chrono::milliseconds SettleDelay{7000};

struct Libusb0Timings {
  using ms = std::chrono::milliseconds;
  ms silentRetryPause{3000};  // after a silent attempt, before polling for the device
  ms modeSwitchPause{3000};   // after the enable or restore request, before polling
  ms pollInterval{1000};      // between searches while polling
  ms pollLimit{15000};        // how long a poll may last
  ms settleDelay{SettleDelay};
  ms claimRetryPause{750};
  ms closeDoneWait{2000};     // for the orderly stop
  ms readerDoneWait{1500};
  ms readTimeout{1000};
  ms readErrorPause{50};
  ms watchdogTick{500};
  ms pingAfterIdle{1000};     // before the first packets: PING after this much silence
  ms probeAfterIdle{2500};    // streaming: status probe after this much silence
  ms lostAfterIdle{25000};    // streaming: lost after this much silence
  ms controlTimeout{1000};
  ms statusProbeTimeout{400};
  ms writeTimeout{3000};
  ms releaseWait{3000};       // the message processor's wait for each RELS at the stop
};

}  // namespace screencapture
