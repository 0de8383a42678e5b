// The accessory switch and the presence test on the simulated phone.
#include "aoa/accessory.h"
#include "aoa_fixture.h"

namespace aoatest {
namespace {

using fakeusb1::AndroidPhoneOptions;
using Answer = fakeusb1::AndroidPhoneOptions::Answer;

// Builds the bytes the fake phone records for one accessory string: the text followed by a single
// zero, so Z("") is just {0} and is one byte long.
std::vector<uint8_t> Z(const std::string& s) {
  std::vector<uint8_t> b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// Empty subclass: Plug, bus, log_, fast_, phones_, dir_ and Count all come from AoaTest, and each
// test starts from its fixture state.
class SwitchTest : public AoaTest {};

TEST_F(SwitchTest, HandshakeBytesThenTheAccessoryComesBack) {
  auto& phone = Plug();
  // Clearing the URI makes the fifth string go out empty, which the expected list below checks as
  // Z("").
  aoa::AccessoryURI = "";
  auto [n, err] = aoa::switchToAccessory(fast_.accessory);
  ASSERT_FALSE(err) << err.Message();
  // n counts the phones that were switched; with one phone plugged it must be exactly 1.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(phone.Strings(), (std::vector<std::vector<uint8_t>>{
                                 Z("Corvane"), Z("Corvane Mirror"), Z("Corvane: phone screen and sound on the PC"),
                                 Z("1"), Z(""), Z("Corvane")}));
  EXPECT_EQ(phone.Starts(), 1);
  std::vector<std::string> controls;
  // Only the control transfers are kept from the bus trace; each entry reads request type and
  // request in hex, then value, index and the time-out in milliseconds.
  for (const auto& c : bus().Calls())
    if (c.rfind("control", 0) == 0) controls.push_back(c);
  // Expected order: one c0 33 query, then one 40 34 request per string with index 0 to 5 in the
  // same order as the six strings above, then one 40 35; each uses the 300 ms control time-out.
  EXPECT_EQ(controls, (std::vector<std::string>{"control c0 33 0 0 t=300", "control 40 34 0 0 t=300",
                                                "control 40 34 0 1 t=300", "control 40 34 0 2 t=300",
                                                "control 40 34 0 3 t=300", "control 40 34 0 4 t=300",
                                                "control 40 34 0 5 t=300", "control 40 35 0 0 t=300"}));
  EXPECT_TRUE(log_.Text().find("android: 18d1:4ee7 switched to accessory mode (via Pixel 7)") != std::string::npos)
      << log_.Text();
  // With a zero wait the accessory must already be listed; its path is bus:address:interface, here
  // interface 0 of the device that Plug returned.
  auto [path, waitErr] = aoa::accessoryPath(0ms, fast_.accessory);
  EXPECT_FALSE(waitErr);
  EXPECT_EQ(path, fmt::format("1:{}:0", phone.Device().Address()));
}

TEST_F(SwitchTest, UriIsSentAsString4) {
  auto& phone = Plug();
  aoa::AccessoryURI = "https://corvane.example/android";
  EXPECT_FALSE(aoa::switchToAccessory(fast_.accessory).err);
  // The global is reset straight after the call, before any assertion can end the test, so later
  // tests do not inherit the URI.
  aoa::AccessoryURI = "";
  ASSERT_EQ(phone.Strings().size(), 6u);
  // Index 4 of the recorded strings is the URI, the same slot that was Z("") in the handshake
  // test.
  EXPECT_EQ(phone.Strings()[4], Z("https://corvane.example/android"));
}

TEST_F(SwitchTest, ProtocolAnswers) {
  struct Case {
    Answer answer;
    uint16_t version;
    std::string want;
  };
  // Each case breaks the version query differently: a 1-byte answer, a version of 0, or a transfer
  // error. Every case must end as errUnsupported with no strings sent and the phone still in its
  // normal mode.
  std::vector<Case> cases = {
      {Answer::Short, 2, "android: this phone does not support USB accessory mode (answer of 1 bytes)"},
      {Answer::Version, 0, "android: this phone does not support USB accessory mode"},
      {Answer::Error, 2, "android: this phone does not support USB accessory mode (libusb: Pipe error [code -9])"},
  };
  for (const auto& c : cases) {
    // The bus and the plugged phones are reset per case so that each pass sees exactly one phone.
    bus().Reset();
    phones_.clear();
    AndroidPhoneOptions o;
    o.answer = c.answer;
    o.version = c.version;
    auto& phone = Plug(o);
    auto [n, err] = aoa::switchToAccessory(fast_.accessory);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(err.Is(aoa::errUnsupported));
    EXPECT_TRUE(phone.Strings().empty());
    EXPECT_FALSE(phone.InAccessoryMode());
  }
}

TEST_F(SwitchTest, PhoneThatNeverAnswersFailsWithinTheControlTimeOut) {
  AndroidPhoneOptions o;
  o.answer = Answer::Nothing;
  Plug(o);
  auto [n, err] = aoa::switchToAccessory(fast_.accessory);
  EXPECT_TRUE(err.Is(aoa::errUnsupported)) << err.Message();
  EXPECT_NE(err.Message().find("Operation timed out"), std::string::npos) << err.Message();
  // One request, with the control time-out: the switch waited no longer than that.
  std::vector<std::string> controls;
  for (const auto& c : bus().Calls())
    if (c.rfind("control", 0) == 0) controls.push_back(c);
  // Only the version query appears: after it timed out no string or start request followed.
  EXPECT_EQ(controls, (std::vector<std::string>{"control c0 33 0 0 t=300"}));
}

// The phone's whole-device node and both interfaces are on WinUSB and all lead
// to the one device: a phone that never answers costs one control time-out
// per pass, not one per node. The libusb0 pass tries it once more.
TEST_F(SwitchTest, PhoneThatNeverAnswersIsTriedOncePerPass) {
  AndroidPhoneOptions o;
  o.answer = Answer::Nothing;
  Plug(o);
  fakeusb0::AddDevice({.vendor = 0x18D1, .product = 0x4EE7, .serial = "PX7A", .iphone = false});
  // A 50 ms control time-out keeps both the WinUSB pass and the libusb0 pass short.
  fast_.accessory.device.control = 50ms;
  // The phone is reached through three WinUSB nodes, so a per-node retry would show up as three
  // queries in the count below.
  ASSERT_EQ(aoa::winusbNodes(aoa::enumUSB(), aoa::phoneCandidates(aoa::enumUSB()).at(0)).size(), 3u);
  auto [n, err] = aoa::switchToAccessory(fast_.accessory);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err) << "a failed switch reports why";
  EXPECT_EQ(Count("control c0 33"), 1) << "WinUSB pass";
  int libusb0Tries = 0;
  for (const auto& c : fakeusb0::Calls())
    libusb0Tries += c.fn == "usb_control_msg" && c.args.size() > 1 && c.args[0] == 0xC0 && c.args[1] == 51;
  EXPECT_EQ(libusb0Tries, 1) << "libusb0 pass";
  // The failure from the first pass is logged once, prefixed with the backend it came from.
  EXPECT_EQ(log_.Count("over libusb-1.0: android: this phone does not support USB accessory mode"), 1u) << log_.Text();
}

TEST_F(SwitchTest, CompositePhoneWithTwoWinUSBInterfacesIsSwitchedOnce) {
  auto& phone = Plug();  // its rule covers the parent and both interfaces
  EXPECT_EQ(aoa::switchToAccessory(fast_.accessory).value, 1);
  EXPECT_EQ(phone.Starts(), 1);
  // One query and one start, even though three nodes lead to the phone.
  EXPECT_EQ(Count("control c0 33"), 1);
}

TEST_F(SwitchTest, NoPhone) {
  auto [n, err] = aoa::switchToAccessory(fast_.accessory);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err.SameAs(aoa::errNoPhone)) << err.Message();
}

TEST_F(SwitchTest, PhoneWithoutWinUSBIsSwitchedThroughLibusb0) {
  AndroidPhoneOptions o;
  // Without its WinUSB rule the phone is left to libusb0 only; the libusb0 device below carries
  // the same vendor, product and serial.
  o.normalRule = false;
  auto& phone = Plug(o);
  fakeusb0::AddDevice({.vendor = 0x18D1, .product = 0x4EE7, .manufacturer = "Google", .name = "Pixel 7",
                       .serial = "PX7A", .iphone = false, .accessoryVersion = 2});
  auto [n, err] = aoa::switchToAccessory(fast_.accessory);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 1);
  EXPECT_EQ(phone.Starts(), 0) << "not through libusb-1.0";
  std::vector<std::vector<int>> requests;
  for (const auto& c : fakeusb0::Calls())
    if (c.fn == "usb_control_msg") requests.push_back({c.args[0], c.args[1], c.args[3], c.args[4], c.length});
  ASSERT_EQ(requests.size(), 8u);
  // First comes the 0xC0/51 query with index 0, a 100 ms time-out and a 2-byte answer buffer.
  EXPECT_EQ(requests[0], (std::vector<int>{0xC0, 51, 0, 100, 2}));
  // Request 5 is the string with index 4, one byte long: the empty URI's terminating zero.
  EXPECT_EQ(requests[5], (std::vector<int>{0x40, 52, 4, 100, 1}));
  // The last of the eight requests is 0x40/53 with no data: one query, six strings, one start.
  EXPECT_EQ(requests[7], (std::vector<int>{0x40, 53, 0, 100, 0}));
}

TEST_F(SwitchTest, PresentTable) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    aoa::Presence want;
  };
  // plug turns options into a setup closure; o is captured by value, so each case keeps its own
  // copy.
  auto plug = [this](AndroidPhoneOptions o) { return [this, o] { Plug(o); }; };
  AndroidPhoneOptions samsung{.vid = 0x04E8, .pid = 0x6860, .serial = "R58M", .product = "Galaxy"};
  // bare is the same phone with only its WinUSB rule dropped.
  AndroidPhoneOptions bare = samsung;
  bare.normalRule = false;
  AndroidPhoneOptions unknown{.vid = 0x1234, .pid = 0x5678, .serial = "U1", .product = "Android Phone"};
  AndroidPhoneOptions accessory{.accessoryAtStart = true};
  AndroidPhoneOptions accessoryBare{.accessoryAtStart = true, .accessoryRule = false};
  // From these cases, state 2 goes with a phone that WinUSB or libusb0 can open, state 1 with a
  // phone or accessory that nothing can open, and 0 with an empty bus.
  std::vector<Case> cases = {
      {"nothing", [] {}, {"", 0}},
      {"phone on WinUSB", plug(samsung), {"Samsung (Android)", 2}},
      {"maker outside the table", plug(unknown), {"Android", 2}},
      {"phone without a driver", plug(bare), {"Samsung (Android)", 1}},
      {"phone that libusb0 can open",
       [&] {
         Plug(bare);
         fakeusb0::AddDevice({.vendor = 0x04E8, .product = 0x6860, .serial = "R58M", .iphone = false});
       },
       {"Samsung (Android)", 2}},
      {"phone that libusb0 lists but cannot open",
       [&] {
         Plug(bare);
         // A negative count is never counted down by the fake's usb_open, so every open of this
         // device fails.
         fakeusb0::AddDevice({.vendor = 0x04E8, .product = 0x6860, .serial = "R58M", .iphone = false})->FailOpens(-1);
       },
       {"Samsung (Android)", 1}},
      {"accessory on WinUSB beside a phone",
       [&] {
         Plug(bare);
         AndroidPhoneOptions a = accessory;
         // A sysfs name and serial of its own make the accessory a second device beside the bare
         // phone.
         a.sysfsName = "1-3";
         a.serial = "PX8B";
         Plug(a);
       },
       {"Android", 2}},
      {"accessory without WinUSB", plug(accessoryBare), {"Android", 1}},
  };
  for (const auto& c : cases) {
    bus().Reset();
    fakeusb0::Clear();
    phones_.clear();
    // Devices and rules are wiped and the devices directory recreated, so one case's files never
    // reach the next.
    std::filesystem::remove_all(dir_ / "devices");
    std::filesystem::remove_all(dir_ / "rules");
    std::filesystem::create_directories(dir_ / "devices");
    c.setup();
    aoa::Presence got = aoa::Present(fast_.accessory);
    EXPECT_EQ(got.name, c.want.name) << c.name;
    EXPECT_EQ(got.state, c.want.state) << c.name;
  }
}

TEST_F(SwitchTest, PhoneInstanceIDs) {
  Plug();
  Plug({.vid = 0x04E8, .pid = 0x6860, .serial = "R58M", .product = "Galaxy", .sysfsName = "1-3"});
  // One ID per phone in the order they were plugged, built from vendor, product and serial.
  EXPECT_EQ(aoa::PhoneInstanceIDs(),
            (std::vector<std::string>{R"(USB\VID_18D1&PID_4EE7\PX7A)", R"(USB\VID_04E8&PID_6860\R58M)"}));
}

TEST_F(SwitchTest, AccessoryWithoutWinUSBIsReportedAtTheDeadline) {
  Plug({.accessoryAtStart = true, .accessoryRule = false});
  auto start = std::chrono::steady_clock::now();
  auto [path, err] = aoa::accessoryPath(200ms, fast_.accessory);
  // accessoryPath does not give up early: it waits out the whole 200 ms deadline before reporting
  // errDriverMissing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(path, "");
  EXPECT_TRUE(err.SameAs(aoa::errDriverMissing)) << err.Message();
  // The accessory is still plugged, only unreachable, so accessoryGone stays false.
  EXPECT_FALSE(aoa::accessoryGone());
}

}  // namespace
}  // namespace aoatest
