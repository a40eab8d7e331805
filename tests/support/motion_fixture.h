// Helpers for the motion tests: motion packets read back as the card reads
// them, host tuning and inputs in one call, and a snapshot of everything a
// motion step can touch, so that "nothing else changed" can be checked.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "link/device.h"
#include "motion/motion.h"
#include "plugin/core.h"
#include "support/core_fixture.h"

namespace qmx::test {

// The X, Y, Z, A step counts of one motion record.
using SliceCounts = std::array<int32_t, 4>;

// Reads one 12-bit two's-complement count from its low and high byte.
inline int32_t ReadAxisCount(uint8_t low, uint8_t high) {
  const int32_t v = (low & 0x7F) | ((high & 0x1F) << 7);
  return (v & 0x800) ? v - 0x1000 : v;
}

// Every record of a motion packet; a record with a wrong header fails the
// test that reads it.
inline std::vector<SliceCounts> ReadMotionPacket(const std::vector<uint8_t>& packet) {
  std::vector<SliceCounts> slices;
  EXPECT_EQ(packet.size() % 11, 0u) << "packet of " << packet.size() << " bytes";
  for (size_t at = 0; at + 11 <= packet.size(); at += 11) {
    EXPECT_EQ(packet[at], 0xF7) << "record at " << at;
    EXPECT_EQ(packet[at + 1], 0x00) << "record at " << at;
    EXPECT_EQ(packet[at + 2], 0xFD) << "record at " << at;
    SliceCounts s;
    for (int j = 0; j < 4; ++j)
      s[j] = ReadAxisCount(packet[at + 3 + 2 * j], packet[at + 4 + 2 * j]);
    slices.push_back(s);
  }
  return slices;
}

// Steps of one axis over all slices of a packet.
inline std::vector<int32_t> AxisSteps(const std::vector<uint8_t>& packet, int axis) {
  std::vector<int32_t> steps;
  for (const SliceCounts& s : ReadMotionPacket(packet)) steps.push_back(s[axis]);
  return steps;
}

class MotionFixture : public CoreFixture {
 protected:
  // Everything a motion entry point or sequence step may change.
  struct Snapshot {
    std::vector<uint8_t> motion, settings, planner;
    JogGenerator jog;
    int32_t motionState, dwellStartTick, dwellMs, homeSpeed;
    int16_t homingAxis;
    bool limitsSuppressed, resendPending, cardConnected;
    int32_t sendFailures, pendingLength;
    double cardPosition[4], probeStartPosition[3];
    int32_t sequenceModeBits, contactWaitCycles, mpgSpeed, mpgRawSpeed;
    double resultWaitCycles;
    uint8_t spindlePwm;
    size_t writes;
    std::string message;
  };

  Snapshot Take() {
    Snapshot s;
    s.motion = motion_;
    s.settings = settings_;
    s.planner = planner_;
    // The host string object may move when a message is posted; the text
    // is compared instead.
    std::memset(s.planner.data() + host::field::hostMessage.offset, 0, sizeof(char*));
    s.jog = core().motion.state.jog;
    const CTevraK720Win& d = dev();
    const MotionState& m = core().motion.state;
    s.motionState = m.motionState;
    s.dwellStartTick = m.dwellStartTick;
    s.dwellMs = m.dwellMs;
    s.homeSpeed = m.homeSpeed;
    s.homingAxis = m.homingAxis;
    s.limitsSuppressed = m.limitsSuppressed;
    s.resendPending = d.resendPending;
    s.cardConnected = core().link.cardConnected;
    s.sendFailures = d.sendFailures;
    s.pendingLength = d.pendingLength;
    std::memcpy(s.cardPosition, d.cardPosition, sizeof s.cardPosition);
    std::memcpy(s.probeStartPosition, m.probeStartPosition, sizeof s.probeStartPosition);
    s.sequenceModeBits = core().motion.state.sequenceModeBits;
    s.contactWaitCycles = core().motion.state.contactWaitCycles;
    s.mpgSpeed = core().link.mpgSpeed;
    s.mpgRawSpeed = core().link.mpgRawSpeed;
    s.resultWaitCycles = core().motion.state.resultWaitCycles;
    s.spindlePwm = core().signals.spindlePwm;
    s.writes = Fake().writes.size();
    s.message = Message();
    return s;
  }

  // Names every difference between two snapshots.
  static void ExpectSame(const Snapshot& a, const Snapshot& b) {
    ExpectSameBlock("HostMotionBlock", a.motion, b.motion);
    ExpectSameBlock("HostSettingsBlock", a.settings, b.settings);
    ExpectSameBlock("HostPlannerBlock", a.planner, b.planner);
    ExpectSameArray("jogTargetSpeed", a.jog.jogTargetSpeed, b.jog.jogTargetSpeed);
    ExpectSameArray("jogSpeed", a.jog.jogSpeed, b.jog.jogSpeed);
    ExpectSameArray("jogAccelStep", a.jog.jogAccelStep, b.jog.jogAccelStep);
    ExpectSameArray("jogDirection", a.jog.jogDirection, b.jog.jogDirection);
    ExpectSameArray("jogRampSteps", a.jog.jogRampSteps, b.jog.jogRampSteps);
    ExpectSameArray("sliceSteps", a.jog.sliceSteps, b.jog.sliceSteps);
    ExpectSameArray("cardPosition", a.cardPosition, b.cardPosition);
    ExpectSameArray("probeStartPosition", a.probeStartPosition, b.probeStartPosition);
    EXPECT_EQ(a.motionState, b.motionState) << "motionState";
    EXPECT_EQ(a.dwellStartTick, b.dwellStartTick) << "dwellStartTick";
    EXPECT_EQ(a.dwellMs, b.dwellMs) << "dwellMs";
    EXPECT_EQ(a.homeSpeed, b.homeSpeed) << "homeSpeed";
    EXPECT_EQ(a.homingAxis, b.homingAxis) << "homingAxis";
    EXPECT_EQ(a.limitsSuppressed, b.limitsSuppressed) << "limitsSuppressed";
    EXPECT_EQ(a.resendPending, b.resendPending) << "resendPending";
    EXPECT_EQ(a.cardConnected, b.cardConnected) << "cardConnected";
    EXPECT_EQ(a.sendFailures, b.sendFailures) << "sendFailures";
    EXPECT_EQ(a.pendingLength, b.pendingLength) << "pendingLength";
    EXPECT_EQ(a.sequenceModeBits, b.sequenceModeBits) << "sequenceModeBits";
    EXPECT_EQ(a.contactWaitCycles, b.contactWaitCycles) << "contactWaitCycles";
    EXPECT_EQ(a.resultWaitCycles, b.resultWaitCycles) << "resultWaitCycles";
    EXPECT_EQ(a.mpgSpeed, b.mpgSpeed) << "mpgSpeed";
    EXPECT_EQ(a.mpgRawSpeed, b.mpgRawSpeed) << "mpgRawSpeed";
    EXPECT_EQ(a.spindlePwm, b.spindlePwm) << "spindlePwm";
    EXPECT_EQ(a.writes, b.writes) << "driver writes";
    EXPECT_EQ(a.message, b.message) << "host message";
  }

  // Axis tuning in the host's units.
  void Tune(int axis, double maxVelocity, double stepsPerUnit, double acceleration) {
    h().SetAt(host::field::maxVelocity, axis, maxVelocity);
    h().SetAt(host::field::stepsPerUnit, axis, stepsPerUnit);
    h().SetAt(host::field::acceleration, axis, acceleration);
  }
  // Every axis enabled and tuned, jogs allowed at 100 %, the probe
  // configured towards Z = probeTargetZ: ready for any sequence.
  void PrepareAllSequences(double probeTargetZ) {
    namespace f = host::field;
    h().Set(f::jogAllowed, 1);
    for (int i = 0; i < 6; ++i) {
      h().SetAt(f::axisEnabled, i, 1);
      Tune(i, 50, 200, 1000);
      h().SetAt(f::homeSpeedPercent, i, 50);
    }
    h().Set(f::jogRatePercent, 100.0);
    h().SetAt(f::inputActive, f::kProbeSignal, 1);
    h().Set(f::probeFeed, 10.0);
    h().SetAt(f::probeTarget, 2, probeTargetZ);
  }
  void SetInput(size_t signal, bool on) { h().SetAt(host::field::inputState, signal, on ? 1 : 0); }
  void Steps(int cycles) {
    for (int i = 0; i < cycles; ++i) StepSequence(core().motion);
  }
  int32_t State() { return core().motion.state.motionState; }
  int32_t Position(int axis) { return h().Get(host::field::axisStepPosition, axis); }
  size_t Writes() { return Fake().writes.size(); }
  const std::vector<uint8_t>& LastWrite() { return Fake().writes.back(); }

 private:
  static void ExpectSameBlock(const char* name, const std::vector<uint8_t>& a,
                              const std::vector<uint8_t>& b) {
    ASSERT_EQ(a.size(), b.size());
    if (a == b) return;
    const size_t at = std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin();
    ADD_FAILURE() << name << " changed first at offset 0x" << std::hex << at;
  }
  template <typename T, size_t N>
  static void ExpectSameArray(const char* name, const T (&a)[N], const T (&b)[N]) {
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << name << " changed";
  }
};

}  // namespace qmx::test
