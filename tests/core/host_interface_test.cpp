// The host interface: the field table against the blocks' sizes, the
// numeric helper, and the host string rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "common/numeric.h"
#include "host/host_blocks.h"
#include "host/host_string.h"

namespace qmx {
namespace {

namespace f = host::field;

template <typename T>
void ExpectFits(const host::Field<T>& field, const char* name) {
  static const size_t kSizes[] = {host::kMotionBlockSize, host::kSettingsBlockSize,
                                  host::kPlannerBlockSize, host::kViewBlockSize};
  EXPECT_LE(field.End(), kSizes[static_cast<int>(field.block)]) << name;
}

TEST(HostBlocks, EveryFieldFitsItsBlock) {
#define FITS(x) ExpectFits(f::x, #x)
  FITS(trajEntryTag);
  FITS(trajReadIndex);
  FITS(trajWriteIndex);
  FITS(positionsChanged);
  FITS(axisStepPosition);
  FITS(axisEnabled);
  FITS(axisJogging);
  FITS(axisHoming);
  FITS(axisResetByte);
  FITS(inputActive);
  FITS(inputState);
  FITS(outputActive);
  FITS(outputState);
  FITS(mpgCount);
  FITS(emergency);
  FITS(axisStepRate);
  FITS(dwellActive);
  FITS(probeStatus);
  FITS(currentEntryTag);
  FITS(axisReferenced);
  FITS(limitOverride);
  FITS(homingActive);
  FITS(softLimitMax);
  FITS(softLimitMin);
  FITS(softLimitsOn);
  FITS(homeStepPosition);
  FITS(hostOffline);
  FITS(probeResult);
  FITS(jogRatePercent);
  FITS(probeTargetOffset);
  FITS(probeFeed);
  FITS(stepsPerUnit);
  FITS(maxVelocity);
  FITS(acceleration);
  FITS(homeSpeedPercent);
  FITS(homeNegative);
  FITS(probeTargetAlt);
  FITS(hostMessage);
  FITS(axisPosition);
  FITS(plannerProbeStatus);
  FITS(dwellInMilliseconds);
  FITS(jogAllowed);
  FITS(spindleSpeedControl);
  FITS(spindlePwmEnabled);
  FITS(spindleSpeedRatio);
  FITS(spindleMeasuredSpeed);
  FITS(axisPulseRate);
  FITS(cardBusy);
  FITS(motionEndWordA);
  FITS(motionEndWordB);
  FITS(startupDone);
  FITS(trajFlush);
  FITS(slicePeriod);
  FITS(bufferTarget);
  FITS(probeTarget);
  FITS(viewResetFlag);
  FITS(jogPercentBypass);
  FITS(mainWindow);
#undef FITS
  // The highest fields end exactly at the minimum sizes.
  EXPECT_EQ(f::probeTarget.End(), host::kPlannerBlockSize);
  EXPECT_EQ(f::mainWindow.End(), host::kViewBlockSize);
}

TEST(HostBlocks, AxisRecordsAreNinetySixBytesApart) {
  EXPECT_EQ(f::axisStepPosition.At(1), 0x280B0u);
  EXPECT_EQ(f::axisJogging.At(5), 0x28254u);
  EXPECT_EQ(f::inputState.At(52), 0x282F8u + 0x10 * 52);
  EXPECT_EQ(f::outputState.At(29), 0x28644u + 5 * 29);
}

TEST(HostBlocks, UnalignedFieldsRoundTrip) {
  std::vector<uint8_t> planner(host::kPlannerBlockSize);
  host::HostBlocks h;
  h.Attach(nullptr, nullptr, planner.data(), nullptr);
  h.Set(f::startupDone, 1);
  h.Set(f::spindleMeasuredSpeed, -12.5);
  EXPECT_EQ(h.Get(f::startupDone), 1);
  EXPECT_EQ(h.Get(f::spindleMeasuredSpeed), -12.5);
  // Missing blocks read 0 and ignore writes.
  h.Set(f::emergency, 1);
  EXPECT_EQ(h.Get(f::emergency), 0);
  // Indices past an array's end are ignored.
  h.SetAt(f::axisPulseRate, 7, 1.0);
  EXPECT_EQ(h.Get(f::axisPulseRate, 7), 0.0);
}

TEST(TruncToInt32, TruncatesTowardZeroWithDefinedEdges) {
  struct Case {
    double in;
    int32_t out;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {{2.7, 2},
                        {-2.7, -2},
                        {-0.5, 0},
                        {nan, 0},
                        {inf, INT32_MAX},
                        {-inf, INT32_MIN},
                        {3e9, INT32_MAX},
                        {-3e9, INT32_MIN},
                        {2147483647.0, INT32_MAX},
                        {-2147483648.0, INT32_MIN},
                        {2147483646.9, 2147483646}};
  for (const Case& c : cases) EXPECT_EQ(TruncToInt32(c.in), c.out) << c.in;
}

TEST(RoundToInt32, IsTruncOfStdRoundEverywhere) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> values = {0.0,
                                -0.0,
                                0.5,
                                -0.5,
                                1.5,
                                -1.5,
                                2.5,
                                0.49999999999999994,
                                -0.49999999999999994,
                                nan,
                                inf,
                                -inf,
                                2147483646.5,
                                2147483647.0,
                                2147483647.4,
                                2147483647.5,
                                2147483648.0,
                                -2147483647.5,
                                -2147483648.0,
                                -2147483648.5,
                                -2147483649.0,
                                3e9,
                                -3e9};
  uint64_t state = 42;
  for (int k = 0; k < 200000; ++k) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double unit = static_cast<double>(state >> 11) / 9007199254740992.0;  // [0, 1)
    const double scale = k % 3 == 0 ? 10.0 : k % 3 == 1 ? 1e6 : 4e9;
    values.push_back((unit - 0.5) * 2 * scale);
    values.push_back(std::nextafter(std::floor(values.back()) + 0.5, 0.0));
  }
  for (double v : values) ASSERT_EQ(RoundToInt32(v), TruncToInt32(std::round(v))) << v;
}

// A manager that counts and can refuse.
struct CountingManager final : host::IHostStringManager {
  std::atomic<int> allocs{0}, frees{0};  // Free may come from either thread
  bool refuse = false;
  host::HostStringHeader nil{this, 0, 0, -1};
  host::HostStringHeader* Allocate(int32_t n, int32_t) override {
    if (refuse) return nullptr;
    ++allocs;
    auto* h = static_cast<host::HostStringHeader*>(
        std::calloc(1, host::kHostStringHeaderSize + static_cast<size_t>(n) + 1));
    *h = {this, 0, n, 1};
    return h;
  }
  void Free(host::HostStringHeader* h) override {
    ++frees;
    std::free(h);
  }
  host::HostStringHeader* Reallocate(host::HostStringHeader*, int32_t, int32_t) override {
    return nullptr;
  }
  host::HostStringHeader* GetNilString() override { return &nil; }
  host::IHostStringManager* Clone() override { return this; }
};

TEST(HostString, AssignCopiesInPlaceOnlyWhenSoleOwnerWithRoom) {
  CountingManager m;
  char* s = host::CharsOf(m.Allocate(10, 1));
  host::AssignHostString(&s, "hello");
  EXPECT_STREQ(s, "hello");
  EXPECT_EQ(m.allocs, 1);  // in place
  EXPECT_EQ(host::HeaderOf(s)->dataLength, 5);

  host::AssignHostString(&s, "a longer text than ten");
  EXPECT_STREQ(s, "a longer text than ten");
  EXPECT_EQ(m.allocs, 2);
  EXPECT_EQ(m.frees, 1);  // the old storage went back to its manager

  char* shared = s;
  ++host::HeaderOf(s)->refs;  // someone else holds it too
  host::AssignHostString(&s, "x");
  EXPECT_NE(s, shared);
  EXPECT_STREQ(shared, "a longer text than ten");  // the other owner's copy is intact
  EXPECT_EQ(host::HeaderOf(shared)->refs, 1);
  host::ReleaseHostString(shared);
  host::ReleaseHostString(s);
  EXPECT_EQ(m.allocs, m.frees);
}

TEST(HostString, TheHostDropsItsCopyWhileTheCycleReplacesTheText) {
  // The host releases its copy of the message on its thread while a cycle
  // posts a new one: both drop a reference to the same string, which must
  // go back to its manager exactly once (ThreadSanitizer judges the rest).
  CountingManager m;
  for (int round = 0; round < 500; ++round) {
    char* message = host::CharsOf(m.Allocate(4, 1));
    char* hostCopy = message;
    std::atomic_ref<int32_t>(host::HeaderOf(message)->refs).fetch_add(1);
    std::thread hostThread([hostCopy] { host::ReleaseHostString(hostCopy); });
    host::AssignHostString(&message, "new");
    hostThread.join();
    EXPECT_STREQ(message, "new");
    host::ReleaseHostString(message);
  }
  EXPECT_EQ(m.allocs.load(), m.frees.load());
}

TEST(HostString, FailedAllocationLeavesTheStringAsItWas) {
  CountingManager m;
  char* s = host::CharsOf(m.Allocate(2, 1));
  host::AssignHostString(&s, "ab");
  m.refuse = true;
  host::AssignHostString(&s, "longer");
  EXPECT_STREQ(s, "ab");
  host::ReleaseHostString(s);
}

TEST(HostString, ReleaseLeavesLockedAndNilStringsAlone) {
  CountingManager m;
  host::ReleaseHostString(host::CharsOf(&m.nil));
  EXPECT_EQ(m.frees, 0);
  host::HostStringHeader* h = m.Allocate(3, 1);
  h->refs = -1;
  host::ReleaseHostString(host::CharsOf(h));
  EXPECT_EQ(m.frees, 0);
  h->refs = 2;
  host::ReleaseHostString(host::CharsOf(h));
  EXPECT_EQ(m.frees, 0);
  host::ReleaseHostString(host::CharsOf(h));
  EXPECT_EQ(m.frees, 1);
}

}  // namespace
}  // namespace qmx
