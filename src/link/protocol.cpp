// Status frame layout: three-byte positions, spindle and handwheel counts,
// four input bytes, the selector byte and the flag byte.
#include "link/protocol.h"

namespace qmx::link {

StatusFrame DecodeStatusFrame(const uint8_t* b) {
  StatusFrame f;
  for (int j = 0; j < 4; ++j) f.position[j] = DecodeSigned24(b + 3 * j);
  f.spindleCount = static_cast<uint16_t>(b[12] | (b[13] << 8));
  f.mpgCount = DecodeSigned24(b + 14);
  for (int j = 0; j < 4; ++j) f.inputBytes[j] = b[17 + j];
  f.selectorBits = b[21];
  f.flags = b[22];
  return f;
}

void EncodeStatusFrame(const StatusFrame& f, uint8_t* b) {
  for (int j = 0; j < 4; ++j) EncodeSigned24(f.position[j], b + 3 * j);
  b[12] = static_cast<uint8_t>(f.spindleCount & 0xFF);
  b[13] = static_cast<uint8_t>(f.spindleCount >> 8);
  EncodeSigned24(f.mpgCount, b + 14);
  for (int j = 0; j < 4; ++j) b[17 + j] = f.inputBytes[j];
  b[21] = f.selectorBits;
  b[22] = f.flags;
}

}  // namespace qmx::link
