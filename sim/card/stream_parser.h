// Splits the byte stream the plug-in writes into the card's packets, the
// way the card's firmware would: byte by byte, whatever the write
// boundaries, so a packet may arrive in pieces or several in one write.
//
// Pure: it keeps only its framing state and reports each packet to a sink.
// It never allocates, never looks at time and never answers anything.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmx::sim {

// Receives the packets as they complete, in stream order.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual void OnStatusRequest() = 0;
  // An E9 field that does not belong to an output run.
  virtual void OnDirection(uint8_t direction) = 0;
  // A complete EC EB EA E9 E8 run; also the first ten bytes of a stop packet.
  virtual void OnOutput(const uint8_t outputs[3], uint8_t direction, uint8_t spindle) = 0;
  // One motion record: X, Y, Z, A counts as the card reads them.
  virtual void OnRecord(const int32_t counts[4]) = 0;
  virtual void OnProbe() = 0;
  // A record header directly after an output run with no axis data after it.
  virtual void OnStop() = 0;
  // The stream fell out of step: reported once, then bytes are skipped up
  // to the next tag and nothing more is reported until a field completes.
  virtual void OnFramingError() = 0;
};

class StreamParser {
 public:
  void Feed(const uint8_t* bytes, size_t length, PacketSink& sink);

  // A record header is only known to be a stop packet when something other
  // than axis data follows it, or when nothing follows at all: the card
  // calls this when time passes or the link closes.
  void Flush(PacketSink& sink);
  bool HeaderPending() const { return headerPending_; }

  // Forgets any partial packet, as after a power loss.
  void Reset() { *this = StreamParser(); }

 private:
  void Take(uint8_t b, PacketSink& sink);
  // Reads a whole packet at `p` if a clean one starts there; returns its
  // length, or 0 when the bytes must go one at a time.
  size_t TakeWholePacket(const uint8_t* p, size_t available, PacketSink& sink);
  // The state a field of `size` data bytes leaves when it completes.
  void EndField(uint8_t tag, uint8_t size, uint8_t runPos);
  void StartField(uint8_t tag, PacketSink& sink);
  void CompleteField(PacketSink& sink);
  void ResolveHeader(PacketSink& sink);
  void Error(PacketSink& sink);

  enum class State : uint8_t { kExpectTag, kData };
  State state_ = State::kExpectTag;
  bool inStep_ = true;       // no framing error since the last clean field
  uint8_t tag_ = 0;          // field being read while state_ is kData
  uint8_t needed_ = 0;       // data bytes the field carries
  uint8_t have_ = 0;         // data bytes read so far
  bool dropField_ = false;   // read the field's data but report nothing
  uint8_t fieldRunPos_ = 0;  // place of the field in an output run, 5 = not in one
  uint8_t data_[8] = {};

  // Position inside an EC EB EA E9 E8 run: index of the next field, 0 = none.
  uint8_t runNext_ = 0;
  uint8_t run_[5] = {};
  bool afterOutput_ = false;  // the last field completed an output run
  // Inside a probe packet: 1 after F4 00 (F5 next), 2 after F5 00 (F6 next).
  uint8_t probeNext_ = 0;
  bool headerPending_ = false;  // F7 00 seen, FD or a stop decides
  bool headerIsStop_ = false;   // that F7 came directly after an output run
};

}  // namespace qmx::sim
