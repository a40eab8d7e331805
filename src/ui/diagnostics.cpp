// The dialog model: member mapping, refresh and the check box.
//
// Reads only the view the control cycle publishes, never the device
// object itself: the refresh never waits for a cycle.
#include "ui/diagnostics.h"

namespace qmx::ui {

namespace {
int16_t BitClear(uint8_t byte, int bit) {
  return ((byte >> bit) & 1) == 0 ? 1 : 0;
}
int16_t BitSet(uint8_t byte, int bit) {
  return ((byte >> bit) & 1) != 0 ? 1 : 0;
}
}  // namespace

int16_t IndicatorMembers::Member(int i) const {
  if (i < 0 || i >= kIndicatorCount) return 0;
  if (i < kInputIndicators) return inputValue[i];
  i -= kInputIndicators;
  if (i < kSelectorIndicators) return selectorValue[i];
  return outputValue[i - kSelectorIndicators];
}

IndicatorMembers MapIndicators(const CardBytes* card) {
  IndicatorMembers m;
  if (!card) return m;
  for (int n = 0; n < kInputIndicators; ++n)
    m.inputValue[n] = BitClear(card->inputBytes[n / 8], n % 8);
  for (int j = 0; j < kSelectorIndicators; ++j)
    m.selectorValue[j] = BitClear(card->selectorBits, j);
  // OUT1-OUT7 and OUT8-OUT14 are bits 0-6 of the first two bytes, OUT15
  // and OUT16 bits 0-1 of the third: the output packet's packing.
  for (int k = 0; k < kOutputIndicators; ++k)
    m.outputValue[k] = BitSet(card->outputBytes[k / 7], k % 7);
  return m;
}

CMyVoConfig::CMyVoConfig(crossing::View& view, DialogActions& actions)
    : view_(view), actions_(actions) {}

bool CMyVoConfig::MpgModeBoxTicked() {
  return view_.Get().mpgOperationMode == 1;
}

void CMyVoConfig::RefreshIndicators() {
  const crossing::DeviceView view = view_.Get();
  CardBytes bytes;
  for (int j = 0; j < 4; ++j) bytes.inputBytes[j] = view.inputBytes[j];
  bytes.selectorBits = view.selectorBits;
  for (int j = 0; j < 3; ++j) bytes.outputBytes[j] = view.outputBytes[j];
  // No device object (no card at start-up): nothing to read, all show 0.
  members_ = MapIndicators(view.haveDevice ? &bytes : nullptr);
}

void CMyVoConfig::OnMpgModeClicked(bool ticked) {
  actions_.SetMpgMode(ticked);
}

}  // namespace qmx::ui
