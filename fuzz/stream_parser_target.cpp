// Fuzz target of the simulator's input parser and the card behind it: the
// input is one byte stream, fed to a parser whole, byte by byte and in
// pieces the input chooses (which must all report the same packets, as the
// card reads its input byte by byte whatever the write boundaries), then
// written to a simulated card in the same pieces with time passing
// between them.
#include <string>
#include <vector>

#include "card/card_simulator.h"
#include "card/stream_parser.h"
#include "card/virtual_clock.h"
#include "fuzz_input.h"
#include "fuzz_targets.h"
#include "link/driver.h"

namespace qmx::fuzz {
namespace {

// Every packet as a line of text, so two runs compare as strings.
class Recorder final : public sim::PacketSink {
 public:
  std::string log;
  void OnStatusRequest() override { log += "S\n"; }
  void OnDirection(uint8_t d) override { log += "D" + std::to_string(d) + "\n"; }
  void OnOutput(const uint8_t o[3], uint8_t d, uint8_t s) override {
    log += "O" + std::to_string(o[0]) + "," + std::to_string(o[1]) + "," + std::to_string(o[2]) +
           "," + std::to_string(d) + "," + std::to_string(s) + "\n";
  }
  void OnRecord(const int32_t c[4]) override {
    for (int j = 0; j < 4; ++j) QMX_FUZZ_CHECK(c[j] >= -2048 && c[j] <= 2047);
    log += "R" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) +
           "," + std::to_string(c[3]) + "\n";
  }
  void OnProbe() override { log += "P\n"; }
  void OnStop() override { log += "T\n"; }
  void OnFramingError() override { log += "E\n"; }
};

}  // namespace

int StreamParser(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t pieceSeed = in.Byte();
  const std::string text = in.Rest();
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());

  Recorder whole, single, pieces;
  sim::StreamParser a, b, c;
  a.Feed(bytes, text.size(), whole);
  for (size_t i = 0; i < text.size(); ++i) b.Feed(bytes + i, 1, single);
  std::vector<size_t> cuts;
  uint32_t r = pieceSeed * 2654435761u + 1;
  for (size_t at = 0; at < text.size();) {
    r = r * 1103515245u + 12345u;
    const size_t n = 1 + (r >> 16) % 40;
    c.Feed(bytes + at, std::min(n, text.size() - at), pieces);
    at += n;
    cuts.push_back(std::min(at, text.size()));
  }
  QMX_FUZZ_CHECK(whole.log == single.log);
  QMX_FUZZ_CHECK(whole.log == pieces.log);
  a.Flush(whole);
  QMX_FUZZ_CHECK(!a.HeaderPending());

  // The card: the same pieces as writes, a few milliseconds apart, with
  // its answers read back; a small FIFO so that writes wait for room.
  sim::VirtualClock clock;
  sim::CardConfig config;
  config.fifoDepth = 1 + pieceSeed % 64;
  config.receiveCapacity = 64 + pieceSeed;
  sim::CardSimulator card(clock, config);
  void* handle = nullptr;
  QMX_FUZZ_CHECK(card.OpenEx(link::kCardDescription, link::kOpenByDescription, &handle) == 0);
  size_t at = 0;
  uint64_t written = 0;
  for (size_t cut : cuts) {
    uint32_t n = 0;
    QMX_FUZZ_CHECK(card.Write(handle, bytes + at, static_cast<uint32_t>(cut - at), &n) == 0);
    written += n;
    QMX_FUZZ_CHECK(n == cut - at);
    QMX_FUZZ_CHECK(card.FifoLevel() <= card.FifoDepth());
    QMX_FUZZ_CHECK(card.ReceiveWaiting() <= config.receiveCapacity);
    at = cut;
    clock.AdvanceUs((cut % 7) * 1000);
    card.CatchUp();
    uint8_t frame[23];
    uint32_t got = 0;
    QMX_FUZZ_CHECK(card.Read(handle, frame, sizeof frame, &got) == 0 && got <= sizeof frame);
  }
  QMX_FUZZ_CHECK(card.Stats().bytesReceived == written);
  QMX_FUZZ_CHECK(card.Close(handle) == 0);
  return 0;
}

}  // namespace qmx::fuzz
