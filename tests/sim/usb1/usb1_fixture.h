/*
 * Usb1Test resets the fake bus singleton, sends xlog output into a LogCapture at debug level, and
 * records the open handles and contexts for tests to compare against. TearDown restores the stderr
 * writer and the info level, then fails the test on any violation the bus noted.
 */
#pragma once
// A clean virtual bus for each test, the logger's lines captured, fast
// timings, and a check that nothing was closed out of order.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "screencapture/discovery_libusb1.h"
#include "virtual_usb.h"
#include "xlog/xlog.h"

namespace usb1test {

class LogCapture : public xlog::Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_.append(text);
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Has(const std::string& what) const { return Text().find(what) != std::string::npos; }
  int Count(const std::string& what) const {
    std::string t = Text();
    int n = 0;
    // Searching again from p + 1 counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1)) n++;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class Usb1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus is reset before the counts are taken, so they start from a bare bus.
    bus().Reset();
    xlog::SetLevel(xlog::kDebug);
    xlog::SetOutput(log);
    handlesBefore = bus().OpenHandles();
    contextsBefore = bus().OpenContexts();
  }
  void TearDown() override {
    xlog::SetOutput(std::make_shared<xlog::FdWriter>(2));
    xlog::SetLevel(xlog::kInfo);
    EXPECT_TRUE(bus().Violations().empty()) << ::testing::PrintToString(bus().Violations());
    bus().Reset();
  }
  static fakeusb1::Bus& bus() { return fakeusb1::Bus::Get(); }
  // Counts calls equal to the whole string, not calls that merely contain it.
  int Count(const std::string& call) const {
    int n = 0;
    for (const auto& c : bus().Calls()) n += c == call;
    return n;
  }

  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  screencapture::Libusb1Timings fast{std::chrono::milliseconds(1), std::chrono::milliseconds(5),
                                     std::chrono::milliseconds(40), 30};
  int handlesBefore = 0;
  int contextsBefore = 0;
};

}  // namespace usb1test
