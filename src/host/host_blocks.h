// The four memory blocks the host hands to InitControl, and the one table
// of named fields the plug-in reads and writes in them.
//
// The blocks belong to the host. Fields are often unaligned, so every read
// and write is a memcpy at the field's offset; nothing is cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qmx::host {

enum class Block : uint8_t { Motion, Settings, Planner, View };

// Minimum sizes a host (or a test host) must allocate.
inline constexpr size_t kMotionBlockSize = 0x28D70;
inline constexpr size_t kSettingsBlockSize = 0x1DEE0;
inline constexpr size_t kPlannerBlockSize = 0x29E798;
inline constexpr size_t kViewBlockSize = 0x20B3C + sizeof(void*);

// A scalar field, or an array of `count` elements `stride` bytes apart.
template <typename T>
struct Field {
  Block block;
  size_t offset;
  size_t stride = 0;
  size_t count = 1;
  constexpr size_t At(size_t i) const { return offset + stride * i; }
  constexpr size_t End() const { return At(count - 1) + sizeof(T); }
};

// The axes the host keeps a slot for in its per-axis fields (X, Y, Z, A, B,
// C), of which the card drives the first kDrivenAxes.
inline constexpr int kHostAxes = 6;
inline constexpr int kDrivenAxes = 4;

// clang-format off
namespace field {
// HostMotionBlock
inline constexpr size_t kRingSize = 4096;
// The ring's read and write indices wrap with this mask.
inline constexpr int32_t kRingMask = static_cast<int32_t>(kRingSize - 1);
inline constexpr Field<int32_t> trajEntryTag        {Block::Motion, 0x1C, 0x28, kRingSize};
inline constexpr Field<int32_t> trajReadIndex       {Block::Motion, 0x28000};
inline constexpr Field<int32_t> trajWriteIndex      {Block::Motion, 0x28004};
inline constexpr Field<uint8_t> positionsChanged    {Block::Motion, 0x28046};
inline constexpr Field<int32_t> axisStepPosition    {Block::Motion, 0x28050, 0x60, kHostAxes};
inline constexpr Field<uint8_t> axisEnabled         {Block::Motion, 0x28073, 0x60, kHostAxes};
inline constexpr Field<uint8_t> axisJogging         {Block::Motion, 0x28074, 0x60, kHostAxes};
inline constexpr Field<uint8_t> axisHoming          {Block::Motion, 0x2807C, 0x60, kHostAxes};
inline constexpr Field<uint8_t> axisResetByte       {Block::Motion, 0x280A8, 0x60, kHostAxes};
inline constexpr size_t kInputSignals = 53;
inline constexpr Field<uint8_t> inputActive         {Block::Motion, 0x282F0, 0x10, kInputSignals};
inline constexpr Field<uint8_t> inputPin            {Block::Motion, 0x282F1, 0x10, kInputSignals};
inline constexpr Field<uint8_t> inputPort           {Block::Motion, 0x282F2, 0x10, kInputSignals};
inline constexpr Field<uint8_t> inputNegated        {Block::Motion, 0x282F3, 0x10, kInputSignals};
inline constexpr Field<uint8_t> inputState          {Block::Motion, 0x282F8, 0x10, kInputSignals};
inline constexpr size_t kOutputSignals = 30;
inline constexpr Field<uint8_t> outputActive        {Block::Motion, 0x28640, 0x5, kOutputSignals};
inline constexpr Field<int8_t>  outputPin           {Block::Motion, 0x28641, 0x5, kOutputSignals};
inline constexpr Field<uint8_t> outputPort          {Block::Motion, 0x28642, 0x5, kOutputSignals};
inline constexpr Field<uint8_t> outputNegated       {Block::Motion, 0x28643, 0x5, kOutputSignals};
inline constexpr Field<uint8_t> outputState         {Block::Motion, 0x28644, 0x5, kOutputSignals};
inline constexpr Field<int32_t> mpgCount            {Block::Motion, 0x28890};
inline constexpr Field<uint8_t> emergency           {Block::Motion, 0x289DF};
inline constexpr Field<int32_t> axisStepRate        {Block::Motion, 0x28A28, 0x4, kHostAxes};
inline constexpr Field<int32_t> dwellActive         {Block::Motion, 0x28A4C};
inline constexpr Field<int32_t> probeStatus         {Block::Motion, 0x28A5C};
inline constexpr Field<int32_t> currentEntryTag     {Block::Motion, 0x28A64};
inline constexpr Field<uint8_t> axisReferenced      {Block::Motion, 0x28A99, 0x1, kHostAxes};
inline constexpr Field<uint8_t> limitOverride       {Block::Motion, 0x28B35};
inline constexpr Field<uint8_t> homingActive        {Block::Motion, 0x28B80};
inline constexpr Field<int32_t> softLimitMax        {Block::Motion, 0x28C4C, 0x4, kHostAxes};
inline constexpr Field<int32_t> softLimitMin        {Block::Motion, 0x28C64, 0x4, kHostAxes};
inline constexpr Field<uint8_t> softLimitsOn        {Block::Motion, 0x28C7F};
inline constexpr Field<int32_t> homeStepPosition    {Block::Motion, 0x28CB8, 0x4, kHostAxes};
inline constexpr Field<uint8_t> hostOffline         {Block::Motion, 0x28D6E};

// HostSettingsBlock
inline constexpr Field<double>  probeResult         {Block::Settings, 0x4578, 0x8, 3};
inline constexpr Field<double>  jogRatePercent      {Block::Settings, 0x1DED8};

// HostPlannerBlock
inline constexpr Field<double>  probeTargetOffset   {Block::Planner, 0x80BC0, 0x8, 3};
inline constexpr Field<double>  probeFeed           {Block::Planner, 0x8F468};
inline constexpr Field<double>  stepsPerUnit        {Block::Planner, 0x8F498, 0x8, kHostAxes};
inline constexpr Field<double>  maxVelocity         {Block::Planner, 0x8F4C8, 0x8, kHostAxes};
inline constexpr Field<double>  acceleration        {Block::Planner, 0x8F4F8, 0x8, kHostAxes};
inline constexpr Field<int32_t> homeSpeedPercent    {Block::Planner, 0xC3B30, 0x4, kHostAxes};
inline constexpr Field<uint8_t> homeNegative        {Block::Planner, 0xC3B78, 0x1, kHostAxes};
inline constexpr Field<double>  probeTargetAlt      {Block::Planner, 0xC3BF0, 0x8, 3};
inline constexpr Field<char*>   hostMessage         {Block::Planner, 0x11BB0C};
inline constexpr Field<double>  axisPosition        {Block::Planner, 0x11DC70, 0x8, 3};
inline constexpr Field<int32_t> plannerProbeStatus  {Block::Planner, 0x11DDA0};
inline constexpr Field<uint8_t> dwellInMilliseconds {Block::Planner, 0x11E03D};
inline constexpr Field<uint8_t> jogAllowed          {Block::Planner, 0x11F013};
inline constexpr Field<uint8_t> spindleSpeedControl {Block::Planner, 0x11F090};
inline constexpr Field<uint8_t> spindlePwmEnabled   {Block::Planner, 0x11F0B5};
inline constexpr Field<double>  spindleSpeedRatio   {Block::Planner, 0x11F430};
inline constexpr Field<double>  spindleMeasuredSpeed{Block::Planner, 0x11F438};
inline constexpr Field<double>  trajSliceDelta0     {Block::Planner, 0x11F8B8, 0x120, kRingSize};
inline constexpr Field<double>  trajEndPosition0    {Block::Planner, 0x11F8E8, 0x120, kRingSize};
inline constexpr Field<double>  axisPulseRate       {Block::Planner, 0x246198, 0x8, 7};
inline constexpr Field<uint8_t> cardBusy            {Block::Planner, 0x2461D0};
inline constexpr Field<int32_t> motionEndWordA      {Block::Planner, 0x2462E8};
inline constexpr Field<int32_t> motionEndWordB      {Block::Planner, 0x2462EC};
inline constexpr Field<int16_t> startupDone         {Block::Planner, 0x246356};
inline constexpr Field<uint8_t> trajFlush           {Block::Planner, 0x29E358};
inline constexpr Field<double>  slicePeriod         {Block::Planner, 0x29E360};
inline constexpr Field<int32_t> bufferTarget        {Block::Planner, 0x29E368};
inline constexpr Field<double>  probeTarget         {Block::Planner, 0x29E780, 0x8, 3};

// HostViewBlock
inline constexpr Field<uint8_t> viewResetFlag       {Block::View, 0x20B30};
inline constexpr Field<uint8_t*> jogPercentBypass   {Block::View, 0x20B34};
inline constexpr Field<uint8_t*> mainWindow         {Block::View, 0x20B3C};

// Offset of the native window handle inside the host's main-window object.
inline constexpr size_t kMainWindowHandleOffset = 0x1C;
// Signal numbers fixed by the host.
inline constexpr size_t kProbeSignal = 22;
constexpr size_t PlusLimitSignal(size_t axis) { return 3 * axis; }
constexpr size_t MinusLimitSignal(size_t axis) { return 3 * axis + 1; }
constexpr size_t HomeSignal(size_t axis) { return 3 * axis + 2; }
}  // namespace field
// clang-format on

// The block pointers stored by InitControl. All accessors are no-ops (reads
// give 0) while the blocks are absent, so an entry point called out of order
// cannot touch invalid memory.
class HostBlocks {
 public:
  void Attach(void* motion, void* settings, void* planner, void* view) {
    base_[0] = static_cast<uint8_t*>(motion);
    base_[1] = static_cast<uint8_t*>(settings);
    base_[2] = static_cast<uint8_t*>(planner);
    base_[3] = static_cast<uint8_t*>(view);
  }
  bool Has(Block b) const { return base_[static_cast<int>(b)] != nullptr; }
  bool Attached() const {
    return Has(Block::Motion) && Has(Block::Settings) && Has(Block::Planner) && Has(Block::View);
  }
  uint8_t* Base(Block b) const { return base_[static_cast<int>(b)]; }

  template <typename T>
  T Get(const Field<T>& f, size_t i = 0) const {
    T v{};
    if (uint8_t* b = Base(f.block); b && i < f.count) std::memcpy(&v, b + f.At(i), sizeof(T));
    return v;
  }
  template <typename T, typename V>
  void Set(const Field<T>& f, V value) const {
    SetAt(f, 0, value);
  }
  template <typename T, typename V>
  void SetAt(const Field<T>& f, size_t i, V value) const {
    T v = static_cast<T>(value);
    if (uint8_t* b = Base(f.block); b && i < f.count) std::memcpy(b + f.At(i), &v, sizeof(T));
  }
  // Element i of an array field and the N - 1 values right after it, in
  // one memcpy (a ring entry's four axes); the run stays within the stride.
  template <typename T, size_t N>
  void SetRun(const Field<T>& f, size_t i, const T (&values)[N]) const {
    if (uint8_t* b = Base(f.block); b && i < f.count && sizeof values <= f.stride)
      std::memcpy(b + f.At(i), values, sizeof values);
  }
  // Address of a field, for the host string object; null without the block.
  template <typename T>
  uint8_t* Address(const Field<T>& f, size_t i = 0) const {
    uint8_t* b = Base(f.block);
    return b && i < f.count ? b + f.At(i) : nullptr;
  }

 private:
  uint8_t* base_[4] = {nullptr, nullptr, nullptr, nullptr};
};

// Ring entry n: slice delta and end position of axis j (0..3).
inline double TrajSliceDelta(const HostBlocks& h, size_t n, size_t j) {
  return h.Get(Field<double>{Block::Planner, field::trajSliceDelta0.At(n) + 8 * j});
}
inline double TrajEndPosition(const HostBlocks& h, size_t n, size_t j) {
  return h.Get(Field<double>{Block::Planner, field::trajEndPosition0.At(n) + 8 * j});
}

}  // namespace qmx::host
