// The simulated machine: positions that follow the card's playback but
// not its counters, switches and probe on their pins, the handwheel and
// the spindle encoder in virtual time.
#include "machine/machine.h"

#include <gtest/gtest.h>

#include <vector>

#include "link/driver.h"
#include "sim_test_util.h"

namespace qmx::sim {
namespace {

using testing::Bytes;
using testing::Records;

// Each test gets a fresh clock, card and machine, with virtual time moving only through AdvanceMs.
// Tests send packets with Write and read the result either from the card's status frame or from
// the machine directly.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with an unopened
    // handle.
    ASSERT_EQ(card.OpenEx("VORTA CNC", link::kOpenByDescription, &handle), ft_status::kOk);
  }

  void Write(const std::vector<uint8_t>& bytes) {
    uint32_t written = 0;
    ASSERT_EQ(card.Write(handle, const_cast<uint8_t*>(bytes.data()),
                         static_cast<uint32_t>(bytes.size()), &written),
              ft_status::kOk);
  }

  // Each call is one complete poll, a request followed by its reply, so the number of calls
  // matters where the handwheel turns per frame. The checks are EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  link::StatusFrame Frame() {
    Write(Bytes(link::EncodeStatusRequest()));
    uint8_t bytes[link::kStatusFrameSize];
    uint32_t got = 0;
    EXPECT_EQ(card.Read(handle, bytes, sizeof bytes, &got), ft_status::kOk);
    EXPECT_EQ(got, sizeof bytes);
    return link::DecodeStatusFrame(bytes);
  }

  // Pins count from 1, eight to a byte with the lowest pin in bit 0: pin 12 is byte 1, bit 3.
  static bool Pin(const link::StatusFrame& f, int pin) {
    return (f.inputBytes[(pin - 1) / 8] >> ((pin - 1) % 8)) & 1;
  }

  void AdvanceMs(uint64_t ms) {
    clock.AdvanceUs(ms * 1000);
    card.CatchUp();
  }

  // Declaration order matters: the card is built on the clock and the machine on both, so each
  // must come after what it refers to.
  VirtualClock clock;
  CardSimulator card{clock};
  Machine machine{clock, card};
  void* handle = nullptr;
};

TEST_F(MachineTest, StartsMidTravelWithNoSwitchActive) {
  const link::StatusFrame f = Frame();
  for (int pin = 1; pin <= 32; ++pin) EXPECT_FALSE(Pin(f, pin)) << "pin " << pin;
  EXPECT_EQ(machine.PositionSteps(0), 30000);
  EXPECT_DOUBLE_EQ(machine.Position(2), -50.0);
}

TEST_F(MachineTest, SwitchesOfTheDefaultMillAreOnTheirPins) {
  struct Case {
    const char* what;
    int axis;
    int64_t inactiveAt;  // just short of the switch
    int64_t activeAt;    // on it
    int pin;
  };
  // Each pair of positions is one step apart, which pins down both the threshold and the direction
  // in which the switch closes.
  const Case kCases[] = {
      {"X home", 0, 59999, 60000, 1},    {"Y home", 1, 39999, 40000, 2},
      {"Z home", 2, -1, 0, 3},           {"A home", 3, 35999, 36000, 4},
      {"X+ limit", 0, 61999, 62000, 6},  {"X- limit", 0, -1999, -2000, 7},
      {"Y+ limit", 1, 41999, 42000, 8},  {"Y- limit", 1, -1999, -2000, 9},
      {"Z+ limit", 2, 1999, 2000, 10},   {"Z- limit", 2, -21999, -22000, 11},
      {"A+ limit", 3, 37999, 38000, 12}, {"A- limit", 3, -1999, -2000, 13},
      {"probe", 2, -11999, -12000, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const int64_t start = machine.PositionSteps(c.axis);
    machine.MoveTo(c.axis, c.inactiveAt);
    EXPECT_FALSE(Pin(Frame(), c.pin));
    machine.MoveTo(c.axis, c.activeAt);
    EXPECT_TRUE(Pin(Frame(), c.pin));
    // Put the axis back so that the next case again starts with the other axes in mid travel.
    machine.MoveTo(c.axis, start);
  }
}

TEST_F(MachineTest, NegativeHomingAndActiveLowSwitches) {
  AxisSetup& x = machine.Config().axis[0];
  x.homeSteps = 0;
  x.homeNegative = true;
  x.home = {.pin = 20, .activeLow = true};
  // With homeNegative the switch is active at homeSteps and below, so one step above 0 is still
  // off.
  machine.MoveTo(0, 1);
  EXPECT_FALSE(machine.HomeActive(0));
  EXPECT_TRUE(Pin(Frame(), 20));  // an open active-low switch reads high
  machine.MoveTo(0, 0);
  EXPECT_TRUE(machine.HomeActive(0));
  EXPECT_FALSE(Pin(Frame(), 20));
  EXPECT_FALSE(Pin(Frame(), 1));  // the old pin is no longer driven
}

TEST_F(MachineTest, UnwiredPinsKeepScriptedLevels) {
  card.SetInputPin(20, true);
  card.SetInputPin(1, true);  // X home drives pin 1, the script does not
  const link::StatusFrame f = Frame();
  EXPECT_TRUE(Pin(f, 20));
  EXPECT_FALSE(Pin(f, 1));
}

TEST_F(MachineTest, ProbeOnlyTouchesInsideItsBox) {
  ProbeSetup& p = machine.Config().probe;
  p.xMinSteps = 10000;
  p.xMaxSteps = 20000;
  // Z is already below the probe surface at -12000, so only X decides the result.
  machine.MoveTo(2, -13000);
  EXPECT_FALSE(machine.ProbeTouching());  // X at 30000 is outside
  machine.MoveTo(0, 15000);
  EXPECT_TRUE(machine.ProbeTouching());
  EXPECT_TRUE(Pin(Frame(), 5));
}

TEST_F(MachineTest, PlayedRecordsMoveTheMachineAndReachTheSwitch) {
  // Z from -50 mm down 10 mm onto the probe surface, 100 steps a slice.
  Write(Records(19, 0, 0, -100));
  // A record plays for 4 ms, so 19 of them take Z from -10000 to -11900, one record short of the
  // surface.
  AdvanceMs(19 * 4);
  EXPECT_EQ(machine.PositionSteps(2), -11900);
  EXPECT_FALSE(Pin(Frame(), 5));
  Write(Records(1, 0, 0, -100));
  AdvanceMs(4);
  EXPECT_EQ(machine.PositionSteps(2), -12000);
  EXPECT_TRUE(Pin(Frame(), 5));
}

TEST_F(MachineTest, ProbePacketRestartsCountersButTheMachineStaysPut) {
  // Ten records of 7 steps move each axis by 70, giving X 30070 and Z -9930.
  Write(Records(10, 7, 7, 7, 7));
  AdvanceMs(40);
  Write(Bytes(link::EncodeProbePacket()));
  const link::StatusFrame f = Frame();
  EXPECT_EQ(f.position[0], 0);
  EXPECT_EQ(f.position[3], 70);
  EXPECT_EQ(machine.PositionSteps(0), 30070);
  EXPECT_EQ(machine.PositionSteps(2), -9930);
}

TEST_F(MachineTest, PowerLossDoesNotMoveTheMachine) {
  Write(Records(5, 100));
  AdvanceMs(20);
  card.PowerLoss();
  EXPECT_EQ(card.Counter(0), 0);
  EXPECT_EQ(machine.PositionSteps(0), 30500);
}

TEST_F(MachineTest, HandwheelTurnsAtOncePerFrameOrOverTime) {
  machine.TurnHandwheel(-4);
  EXPECT_EQ(Frame().mpgCount, -4);

  machine.TurnHandwheelPerFrame(3);
  // The per-frame turn is added before the count is reported: -4 + 3 is -1, then 2 on the next
  // poll.
  EXPECT_EQ(Frame().mpgCount, -1);
  EXPECT_EQ(Frame().mpgCount, 2);
  machine.TurnHandwheelPerFrame(0);
  EXPECT_EQ(Frame().mpgCount, 2);

  machine.SpinHandwheel(100, 200'000);
  AdvanceMs(50);
  // A quarter of the 200 ms has passed, so 25 of the 100 counts are added to the 2 already there.
  EXPECT_EQ(Frame().mpgCount, 27);
  AdvanceMs(150);
  EXPECT_EQ(Frame().mpgCount, 102);
  AdvanceMs(500);
  EXPECT_EQ(Frame().mpgCount, 102);
}

TEST_F(MachineTest, SpindleCountIsThePulsesOfTheLastFullWindow) {
  Write(Bytes(link::EncodeOutputPacket({0, 0, 0}, 0, 100)));  // half speed
  EXPECT_EQ(machine.SpindleRpm(), 12000u);
  AdvanceMs(99);
  EXPECT_EQ(Frame().spindleCount, 0);  // the first window is not over
  AdvanceMs(1);
  EXPECT_EQ(Frame().spindleCount, 12000);  // 600 pulses a turn in 100 ms read as rpm
  AdvanceMs(10'000);
  // The count is per window and does not accumulate, even after 100 more windows.
  EXPECT_EQ(Frame().spindleCount, 12000);

  Write(Bytes(link::EncodeOutputPacket({0, 0, 0}, 0, 0)));
  // The stop falls on a window boundary, so the next window holds no pulses at all.
  AdvanceMs(100);
  EXPECT_EQ(Frame().spindleCount, 0);
}

TEST_F(MachineTest, SpindleSpeedChangeMidWindowAveragesOverTheWindow) {
  Write(Bytes(link::EncodeOutputPacket({0, 0, 0}, 0, 200)));
  // This ends halfway through the second window. At 24000 rpm its first 50 ms bring 20 turns of
  // 600 pulses, and the stopped half adds none.
  AdvanceMs(150);
  Write(Bytes(link::EncodeOutputPacket({0, 0, 0}, 0, 0)));
  AdvanceMs(50);
  EXPECT_EQ(Frame().spindleCount, 12000);  // full speed for half of the window
}

}  // namespace
}  // namespace qmx::sim
