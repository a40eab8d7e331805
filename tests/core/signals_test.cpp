// Inputs, the handwheel selector, limit switches, outputs and the spindle.
#include <gtest/gtest.h>

#include "link/messages.h"
#include "signals/signals.h"
#include "support/core_fixture.h"

namespace qmx::test {
namespace {

namespace f = host::field;

// The fixture does not connect by itself: a test that needs a card calls Connect(), since
// UpdateInputs() does nothing without one. The helpers default to port 1 for inputs and port 2 for
// outputs, the ports that the checks below expect to work.
class SignalsTest : public CoreFixture {
 protected:
  void Input(size_t k, uint8_t pin, uint8_t negated = 0, uint8_t port = 1) {
    h().SetAt(f::inputActive, k, 1);
    h().SetAt(f::inputPin, k, pin);
    h().SetAt(f::inputPort, k, port);
    h().SetAt(f::inputNegated, k, negated);
  }
  void Output(size_t k, int8_t pin, uint8_t state, uint8_t negated = 0, uint8_t port = 2) {
    h().SetAt(f::outputActive, k, 1);
    h().SetAt(f::outputPin, k, pin);
    h().SetAt(f::outputPort, k, port);
    h().SetAt(f::outputNegated, k, negated);
    h().SetAt(f::outputState, k, state);
  }
  // Splits the word lowest byte first, so 0x100 lands in byte 1 and is read as pin 9.
  void Pins(uint32_t word) {
    for (int i = 0; i < 4; ++i) dev().inputBytes[i] = (word >> (8 * i)) & 0xFF;
  }
  // Needs at least one recorded write, because back() on an empty vector is undefined.
  std::vector<uint8_t> LastOutputPacket() { return Fake().writes.back(); }
};

TEST_F(SignalsTest, InputPinsMapWithPolarity) {
  Connect();
  struct Case {
    uint8_t pin, negated;
    uint32_t word;
    uint8_t state;
  };
  // Pin n reads bit n - 1, wrapping at 32: pin 0 reads bit 31 and pin 33 reads bit 0. Negation
  // flips the bit, so a negated pin 1 gives 1 when the word is 0.
  const Case cases[] = {{1, 0, 0x1, 1},  {1, 0, 0x0, 0},       {1, 1, 0x1, 0},
                        {1, 1, 0x0, 1},  {32, 0, 1u << 31, 1}, {0, 0, 1u << 31, 1},
                        {33, 0, 0x1, 1}, {9, 0, 0x100, 1}};
  for (const Case& c : cases) {
    Input(30, c.pin, c.negated);
    Pins(c.word);
    UpdateInputs(core().signals, core().motion.state.limitsSuppressed);
    EXPECT_EQ(h().Get(f::inputState, 30), c.state) << int(c.pin) << " " << c.word;
  }
}

TEST_F(SignalsTest, InputsOnOtherPortsOrInactiveAreNotWritten) {
  Connect();
  Input(30, 1, 0, 2);
  // An update stores 0 or 1, so a surviving 7 proves that the state was not written.
  h().SetAt(f::inputState, 30, 7);
  h().SetAt(f::inputState, 31, 7);  // not active
  Pins(0xFFFFFFFF);
  UpdateInputs(core().signals, core().motion.state.limitsSuppressed);
  EXPECT_EQ(h().Get(f::inputState, 30), 7);
  EXPECT_EQ(h().Get(f::inputState, 31), 7);
}

TEST_F(SignalsTest, NothingHappensWithoutACard) {
  Input(30, 1);
  Pins(1);
  UpdateInputs(core().signals, core().motion.state.limitsSuppressed);
  EXPECT_EQ(h().Get(f::inputState, 30), 0);
}

TEST_F(SignalsTest, SelectorPressesAxisAndStepButtonsUntilTheHostFollows) {
  Connect();
  Callbacks().leds[57] = true;
  struct Case {
    uint8_t selector;
    double dro828;
    std::vector<int32_t> buttons;
  };
  // The selector is active low: 0x7F selects nothing, and 0x7D has only bit 1 clear, which presses
  // 260. A step button is pressed only while DRO 828 holds a different step, so 0x5F presses 267
  // at 0.001 and nothing at 0.01.
  const Case cases[] = {
      {0x7D, 0.0, {260}},    // bit 1: axis 2
      {0x7C, 0.0, {259}},    // bits 0 and 1: the first wins
      {0x5F, 0.01, {}},      // bit 5, already 0.01
      {0x5F, 0.001, {267}},  // bit 5, DRO differs
      {0x6F, 0.0, {268}},    // bit 4: 0.001
      {0x3F, 0.0, {266}},    // bit 6: 0.1
      {0x7F, 0.0, {}},       // nothing selected
  };
  for (const Case& c : cases) {
    Callbacks().buttons.clear();
    Callbacks().dros[828] = c.dro828;
    dev().selectorBits = c.selector;
    UpdateInputs(core().signals, core().motion.state.limitsSuppressed);
    EXPECT_EQ(Callbacks().buttons, c.buttons) << int(c.selector);
  }
  // Once the host lights LED 60 the button is not pressed again.
  Callbacks().buttons.clear();
  Callbacks().leds[60] = true;
  dev().selectorBits = 0x7D;
  UpdateInputs(core().signals, core().motion.state.limitsSuppressed);
  EXPECT_TRUE(Callbacks().buttons.empty());
  // Without handwheel mode the selector is ignored.
  Callbacks().leds[57] = false;
  dev().selectorBits = 0x00;
  UpdateInputs(core().signals, core().motion.state.limitsSuppressed);
  EXPECT_TRUE(Callbacks().buttons.empty());
}

TEST_F(SignalsTest, LimitSwitchTripsEmergencyEveryCycleAndNamesTheLast) {
  Connect();
  // The state is set directly and not through a pin. UpdateInputs() does not write inactive
  // inputs, so the value is still there when the limits are checked.
  h().SetAt(f::inputState, f::MinusLimitSignal(0), 1);
  UpdateInputs(core().signals, core().motion.state.limitsSuppressed);
  EXPECT_EQ(h().Get(f::emergency), 1);
  EXPECT_EQ(Message(), "X AXIS-Limit");
  // X plus and Y minus are now tripped together. Each hit replaces the message, so the later axis,
  // Y, is the one that remains.
  h().SetAt(f::inputState, f::PlusLimitSignal(0), 1);
  h().SetAt(f::inputState, f::MinusLimitSignal(0), 0);
  h().SetAt(f::inputState, f::MinusLimitSignal(1), 1);
  UpdateInputs(core().signals, core().motion.state.limitsSuppressed);
  EXPECT_EQ(Message(), "Y AXIS-Limit");
}

TEST_F(SignalsTest, LimitsIgnoredWhileOverriddenOrSuppressed) {
  Connect();
  h().SetAt(f::inputState, f::PlusLimitSignal(2), 1);
  h().Set(f::limitOverride, 1);
  UpdateInputs(core().signals, core().motion.state.limitsSuppressed);
  EXPECT_EQ(h().Get(f::emergency), 0);
  h().Set(f::limitOverride, 0);
  core().motion.state.limitsSuppressed = true;
  UpdateInputs(core().signals, core().motion.state.limitsSuppressed);
  EXPECT_EQ(h().Get(f::emergency), 0);
  // The switch has stayed pressed all along. With both guards gone the same input trips, which
  // shows that the guards kept the earlier calls quiet.
  core().motion.state.limitsSuppressed = false;
  UpdateInputs(core().signals, core().motion.state.limitsSuppressed);
  EXPECT_EQ(h().Get(f::emergency), 1);
  EXPECT_EQ(Message(), "Z AXIS+Limit");
}

TEST_F(SignalsTest, OutputBitsFollowPinPortAndPolarity) {
  Connect();
  struct Case {
    int8_t pin;
    uint8_t state, negated, port;
    std::array<uint8_t, 3> bytes;
  };
  // Each byte holds seven pins: the byte is (pin - 1) / 7 and the bit is (pin - 1) % 7. Pin 16
  // gives 15 / 7 = 2 and 15 % 7 = 1, hence 0x02 in the last byte. Pins outside 1 to 16 set
  // nothing, and a negated output is on when its state is 0.
  const Case cases[] = {{3, 1, 0, 2, {0x04, 0, 0}}, {3, 0, 1, 2, {0x04, 0, 0}},
                        {3, 1, 1, 2, {0, 0, 0}},    {16, 1, 0, 2, {0, 0, 0x02}},
                        {8, 1, 0, 2, {0, 0x01, 0}}, {14, 1, 0, 2, {0, 0x40, 0}},
                        {17, 1, 0, 2, {0, 0, 0}},   {0, 1, 0, 2, {0, 0, 0}},
                        {-3, 1, 0, 2, {0, 0, 0}},   {3, 1, 0, 1, {0, 0, 0}}};
  for (const Case& c : cases) {
    Output(0, c.pin, c.state, c.negated, c.port);
    EXPECT_EQ(ComputeOutputBytes(core().signals), c.bytes) << int(c.pin);
  }
}

TEST_F(SignalsTest, LastRecordForAPinDecides) {
  Connect();
  Output(0, 5, 1);
  Output(1, 5, 0);
  // The second record's 0 clears the bit that the first one set, so records overwrite their pin
  // and are not merged with OR.
  EXPECT_EQ(ComputeOutputBytes(core().signals)[0], 0);
}

TEST_F(SignalsTest, OutputPacketCarriesDirectionModeBitsAndSpindle) {
  Connect();
  core().settings.directionMask = 0x48;
  core().motion.state.sequenceModeBits = 3;
  core().signals.spindlePwm = 200;
  Output(0, 1, 1);
  UpdateOutputs(core().signals, core().motion.state.sequenceModeBits);
  // Each value follows its own tag byte. 0x4B is the direction mask combined with the sequence
  // bits, 0x48 | 3, and the last value is the spindle PWM.
  EXPECT_EQ(LastOutputPacket(),
            (std::vector<uint8_t>{0xEC, 0x01, 0xEB, 0, 0xEA, 0, 0xE9, 0x4B, 0xE8, 200}));
  EXPECT_EQ(dev().outputBytes[0], 0x01);
}

TEST_F(SignalsTest, NoOutputPacketOfflineOrDisconnected) {
  // The two conditions are tried one at a time, first offline with a card and then online without
  // one; the single check at the end covers both calls.
  h().Set(f::hostOffline, 1);
  Connect();
  UpdateOutputs(core().signals, core().motion.state.sequenceModeBits);
  h().Set(f::hostOffline, 0);
  core().link.cardConnected = false;
  UpdateOutputs(core().signals, core().motion.state.sequenceModeBits);
  EXPECT_TRUE(Fake().writes.empty());
}

TEST_F(SignalsTest, SpindlePwmFromTheSpeedRatio) {
  Connect();
  h().Set(f::spindleSpeedControl, 1);
  h().Set(f::spindlePwmEnabled, 1);
  struct Case {
    double ratio;
    uint8_t pwm;
  };
  // The PWM is the ratio times 200, held between 1 and 200: 0.5 gives 100, 1.7 is cut to 200, and
  // 0.001 gives 0.2, raised to 1. A ratio of -0.2 would be -40, which a uint8_t cannot hold. Zero
  // is reached only through notification 4.
  for (const Case c : {Case{0.5, 100}, Case{1.7, 200}, Case{0.001, 1}, Case{1.0, 200}, Case{0.0, 1},
                       Case{-0.2, 1}, Case{-5.0, 1}}) {
    h().Set(f::spindleSpeedRatio, c.ratio);
    NotifySpindle(core().signals, 3);
    EXPECT_EQ(core().signals.spindlePwm, c.pwm) << c.ratio;
    NotifySpindle(core().signals, 5);
    EXPECT_EQ(core().signals.spindlePwm, c.pwm) << c.ratio;
  }
  NotifySpindle(core().signals, 4);
  EXPECT_EQ(core().signals.spindlePwm, 0);
}

TEST_F(SignalsTest, SpindleGatesLeaveThePwmUnchanged) {
  Connect();
  // Ratio 1.0 would give 200, so an unchanged 50 shows that the gate held. Speed control and the
  // card connection are each tested as the only closed gate.
  core().signals.spindlePwm = 50;
  h().Set(f::spindleSpeedRatio, 1.0);
  h().Set(f::spindlePwmEnabled, 1);
  NotifySpindle(core().signals, 3);  // speed control off
  EXPECT_EQ(core().signals.spindlePwm, 50);
  h().Set(f::spindleSpeedControl, 1);
  core().link.cardConnected = false;
  NotifySpindle(core().signals, 3);
  EXPECT_EQ(core().signals.spindlePwm, 50);
  NotifySpindle(core().signals, 4);  // off works without a card
  EXPECT_EQ(core().signals.spindlePwm, 0);
}

}  // namespace
}  // namespace qmx::test
