// The binding over the fake libusb-0.1 (linked into this program, so the
// binding's load by plain name finds it).
#include "lu0/lu0.h"

#include <gtest/gtest.h>

#include "sim/fakeusb0/fake_usb0.h"

namespace {

// Each test starts from an empty fake bus and a loaded binding; Load reports failure through a
// truthy error, hence ASSERT_FALSE.
class Lu0Test : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeusb0::Clear();
    ASSERT_FALSE(lu0::Load());
  }

  // The one device of the bus, opened.
  lu0::Handle OpenOnly() {
    // EXPECT keeps going on a wrong count, so with no device at(0) throws rather than indexing out
    // of range.
    auto devs = lu0::Rescan();
    EXPECT_EQ(devs.size(), 1u);
    auto [h, err] = lu0::Open(devs.at(0));
    EXPECT_FALSE(err) << err.Message();
    return std::move(h);
  }

  // Filters the fake's call log by function name, keeping call order.
  static std::vector<fakeusb0::Call> CallsOf(const std::string& fn) {
    std::vector<fakeusb0::Call> out;
    for (auto& c : fakeusb0::Calls()) {
      if (c.fn == fn) out.push_back(c);
    }
    return out;
  }
};

// SetUp already loaded once; after clearing the log, a second Load records no usb_init call.
TEST_F(Lu0Test, LoadTwiceInitialisesOnceAndDebugLevelReachesTheLibrary) {
  fakeusb0::Clear();
  EXPECT_FALSE(lu0::Load());
  EXPECT_TRUE(CallsOf("usb_init").empty());
  lu0::SetDebug(4);
  EXPECT_EQ(fakeusb0::DebugLevel(), 4);
}

// The bus-2 device is added first yet listed last; default options give product 0x12A8, string
// indexes 2 and 3 and four configurations.
TEST_F(Lu0Test, RescanListsBusesInOrderWithTheirDescriptorFields) {
  fakeusb0::DeviceOptions onBus2;
  onBus2.bus = 2;
  onBus2.vendor = 0x1234;
  onBus2.product = 0x5678;
  onBus2.iphone = false;
  fakeusb0::AddDevice(onBus2);
  fakeusb0::DeviceOptions a, b;
  b.product = 0x12AB;
  fakeusb0::AddDevice(a);
  fakeusb0::AddDevice(b);

  auto devs = lu0::Rescan();
  ASSERT_EQ(devs.size(), 3u);
  EXPECT_EQ(devs[0].Product, 0x12A8);
  EXPECT_EQ(devs[1].Product, 0x12AB);
  EXPECT_EQ(devs[2].Vendor, 0x1234);
  EXPECT_EQ(devs[2].Product, 0x5678);
  EXPECT_EQ(devs[0].IProduct, 2);
  EXPECT_EQ(devs[0].ISerial, 3);
  EXPECT_EQ(devs[0].NumConfig, 4);
  EXPECT_EQ(devs[2].NumConfig, 1);
  // String is lowercase vendor:product hex followed by the file name in parentheses.
  EXPECT_EQ(devs[0].String(), "05ac:12a8 (" + devs[0].Filename + ")");
  EXPECT_EQ(devs[0].Filename.size(), 3u);
  EXPECT_NE(devs[0].Filename, devs[1].Filename);

  fakeusb0::Clear();
  EXPECT_TRUE(lu0::Rescan().empty());
}

// A refusal with ENOENT maps to ErrEINVAL itself; any other code gives text with the interface,
// the code and the library message.
TEST_F(Lu0Test, ClaimSinglesOutTheRefusalOfTheActiveConfiguration) {
  auto dev = fakeusb0::AddDevice({});
  auto h = OpenOnly();
  struct Case {
    int code;
    std::string text;  // empty: ErrEINVAL itself
  };
  for (const Case& c : std::vector<Case>{{fakeusb0::kENOENT, ""},
                                         {-1, "claim_interface(1): -1 could not claim interface: refused"},
                                         {fakeusb0::kEBUSY, "claim_interface(1): -16 could not claim interface: refused"}}) {
    dev->RefuseClaims(1, c.code);
    util::Error err = h.ClaimInterface(1);
    if (c.text.empty()) {
      EXPECT_TRUE(err.SameAs(lu0::ErrEINVAL)) << err.Message();
      EXPECT_EQ(err.Message(), "EINVAL");
    } else {
      EXPECT_FALSE(err.Is(lu0::ErrEINVAL));
      EXPECT_EQ(err.Message(), c.text);
    }
  }
  EXPECT_FALSE(h.ClaimInterface(1));  // interface 1 is in the active configuration
  EXPECT_TRUE(h.ClaimInterface(7).SameAs(lu0::ErrEINVAL));  // and 7 is not
}

// Index 3 yields the default device's serial; index 0 returns empty without calling the library.
TEST_F(Lu0Test, StringSimpleTrimsTrailingNulsAndBlanksAndCleansControls) {
  auto dev = fakeusb0::AddDevice({});
  auto h = OpenOnly();
  EXPECT_EQ(h.StringSimple(3), "00008101-000A1B2C3D4E5F60");

  size_t before = CallsOf("usb_get_string_simple").size();
  EXPECT_EQ(h.StringSimple(0), "");
  EXPECT_EQ(CallsOf("usb_get_string_simple").size(), before);

  struct Case {
    std::string bytes;
    int result;
    std::string want;
  };
  const std::string full(256, 'x');
  // Trailing NULs and blanks go but the leading blank stays; a result of 0 or below gives empty; a
  // result of 2 keeps only two bytes; a newline becomes '?'.
  for (const Case& c : std::vector<Case>{
           {std::string(" my iPhone \0 \0\0", 15), 15, " my iPhone"},
           {"abc", 0, ""},
           {"abc", -5, ""},
           {"abc  ", 2, "ab"},
           // The device's text reaches log lines: it cannot start one of its own.
           {"iPhone\n12:00:00.000 [FATAL] forged", 34, "iPhone?12:00:00.000 [FATAL] forged"},
           // A count beyond the 256-byte buffer is not followed past it.
           {full, 1000, full},
       }) {
    dev->SetRawStringReply(c.bytes, c.result);
    EXPECT_EQ(h.StringSimple(2), c.want) << c.result;
  }
  auto last = CallsOf("usb_get_string_simple").back();
  // The length passed to the library is 256, the buffer size that caps the 1000 count.
  EXPECT_EQ(last.length, 256);
}

TEST_F(Lu0Test, ControlPassesAnEmptyBufferAsNullAndFormatsFailures) {
  fakeusb0::AddDevice({});
  auto h = OpenOnly();
  // An empty span goes to the library as a null pointer of length 0, with arguments in the order
  // request type, request, value, index, timeout.
  auto [n, err] = h.Control(0x40, 0x52, 0, 0, {}, 1000);
  EXPECT_FALSE(err);
  auto c = CallsOf("usb_control_msg").back();
  EXPECT_TRUE(c.nullData);
  EXPECT_EQ(c.length, 0);
  EXPECT_EQ(c.args, (std::vector<int>{0x40, 0x52, 0, 0, 1000}));

  uint8_t active[1] = {0xEE};
  // Request 8 with direction 0x80 reads the active configuration, which the fake reports as 4; the
  // returned value is the byte count.
  auto got = h.Control(0x80, 8, 0, 0, active, 1000);
  EXPECT_EQ(got.value, 1);
  EXPECT_EQ(active[0], 4);

  uint8_t buf[9];
  // This read fails with EPIPE in the fake; the failure text gives type and request as two hex
  // digits, then the code and the library text.
  auto bad = h.Control(0x80, 6, 0x0209, 0, buf, 1000);
  EXPECT_EQ(bad.value, fakeusb0::kEPIPE);
  EXPECT_EQ(bad.err.Message(), "control 80/06: -32 error sending control message: Broken pipe");
}

TEST_F(Lu0Test, FailuresCarryTheLibraryText) {
  auto dev = fakeusb0::AddDevice({});
  auto devs = lu0::Rescan();
  // A failed open returns a closed handle and names the device path with the library's reason.
  dev->FailOpens(1);
  auto failed = lu0::Open(devs.at(0));
  EXPECT_FALSE(failed.value.IsOpen());
  EXPECT_EQ(failed.err.Message(), "usb_open: could not open /dev/bus/usb/001/" + devs[0].Filename + ": Permission denied");

  // A device that re-enumerated a thousand times has a longer file name; the
  // text names it whole.
  for (int i = 0; i < 1000; ++i) dev->SetCaptureMode(i % 2 == 0);
  // A thousand mode switches give a file name of four or more characters, and the message keeps it
  // whole.
  auto moved = lu0::Rescan();
  ASSERT_GE(moved.at(0).Filename.size(), 4u);
  dev->FailOpens(1);
  EXPECT_EQ(lu0::Open(moved.at(0)).err.Message(),
            "usb_open: could not open /dev/bus/usb/001/" + moved[0].Filename + ": Permission denied");

  auto h = OpenOnly();
  // An unknown configuration fails with -22; configuration 1 then becomes active.
  EXPECT_EQ(h.SetConfiguration(9).Message(), "set_configuration(9): -22 could not set config: Invalid argument");
  EXPECT_FALSE(h.SetConfiguration(1));
  EXPECT_EQ(dev->ActiveConfig(), 1);

  dev->SetCaptureMode(true);
  auto qt = OpenOnly();
  // One write fails with EIO and its formatted text; the next write goes through and returns the 4
  // bytes sent.
  dev->FailWrites(1, fakeusb0::kEIO);
  const uint8_t ping[4] = {1, 2, 3, 4};
  auto w = qt.BulkWrite(fakeusb0::kCaptureEpOut, ping, 3000);
  EXPECT_EQ(w.value, fakeusb0::kEIO);
  EXPECT_EQ(w.err.Message(), "bulk_write: -5 error writing to bulk endpoint: Input/output error");
  EXPECT_EQ(qt.BulkWrite(fakeusb0::kCaptureEpOut, ping, 3000).value, 4);

  uint8_t in[16];
  // A read with a 1 ms timeout and nothing queued returns the timeout code, -110.
  EXPECT_EQ(qt.BulkRead(fakeusb0::kCaptureEpIn, in, 1), lu0::TimeoutCode());
  EXPECT_EQ(lu0::TimeoutCode(), -110);
}

// LastError keeps at most 512 bytes of the library text, and empty stays empty.
TEST_F(Lu0Test, LastErrorIsCutAt512Bytes) {
  fakeusb0::SetErrorText(std::string(600, 'e'));
  EXPECT_EQ(lu0::LastError(), std::string(512, 'e'));
  fakeusb0::SetErrorText("short");
  EXPECT_EQ(lu0::LastError(), "short");
  fakeusb0::SetErrorText("");
  EXPECT_EQ(lu0::LastError(), "");
}

// Moving a handle leaves the source closed, so leaving the scope closes the device once for its
// one open.
TEST_F(Lu0Test, HandleClosesWhenItsOwnerLetsGo) {
  fakeusb0::AddDevice({});
  {
    auto h = OpenOnly();
    lu0::Handle moved = std::move(h);
    EXPECT_FALSE(h.IsOpen());
    EXPECT_TRUE(moved.IsOpen());
  }
  EXPECT_EQ(CallsOf("usb_open").size(), 1u);
  EXPECT_EQ(CallsOf("usb_close").size(), 1u);
}

}  // namespace
