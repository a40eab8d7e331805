// Trajectory streaming: up to 25 ring entries per cycle become one motion
// packet; the host's step positions follow what was handed to the card.
// Polls the ring, never waits on it; allocates nothing.
#include "common/numeric.h"
#include "link/device.h"
#include "link/protocol.h"
#include "motion/motion.h"

namespace qmx {

namespace f = host::field;

void StreamTrajectory(Motion& motion) {
  const host::HostBlocks& h = motion.host;
  if (h.Get(f::emergency) || !motion.link.cardConnected || !motion.link.device) return;
  if (!motion.link.device->RecoverSend()) return;
  int32_t level = WrapSub(h.Get(f::trajWriteIndex), h.Get(f::trajReadIndex));
  if (level == 0) return;
  if (level < 0) level = WrapAdd(level, f::kRingMask + 1);
  if (level < static_cast<int32_t>(link::kRecordsPerPacket) && h.Get(f::trajFlush) == 0) return;
  SendTrajectoryPacket(motion);
}

void SendTrajectoryPacket(Motion& motion) {
  const host::HostBlocks& h = motion.host;
  CTevraK720Win& dev = *motion.link.device;
  std::fill(std::begin(dev.txBuffer), std::end(dev.txBuffer), 0);
  // The host owns the indices; masking keeps a corrupt value inside the ring.
  int32_t read = h.Get(f::trajReadIndex) & f::kRingMask;
  h.Set(f::currentEntryTag, h.Get(f::trajEntryTag, read));
  size_t records = 0;
  while (records < link::kRecordsPerPacket) {
    int32_t steps[4];
    for (int j = 0; j < 4; ++j) steps[j] = TruncToInt32(host::TrajSliceDelta(h, read, j));
    link::EncodeMotionRecord(dev.txBuffer + link::kRecordSize * records, steps);
    for (int j = 0; j < 4; ++j)
      h.SetAt(f::axisStepPosition, j, TruncToInt32(host::TrajEndPosition(h, read, j)));
    read = (read + 1) & f::kRingMask;
    h.Set(f::trajReadIndex, read);
    ++records;
    if (read == h.Get(f::trajWriteIndex)) break;
  }
  if (h.Get(f::hostOffline) == 0) dev.SendMotion(static_cast<int32_t>(link::kRecordSize * records));
}

}  // namespace qmx
