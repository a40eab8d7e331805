// Framing of the plug-in's byte stream. Every tag opens a field of a fixed
// size; fields combine into packets (output run, probe packet, motion
// record, stop). Anything that breaks this shape is a framing error; the
// parser then skips to the next byte with bit 7 set, as the card does, and
// counts one error per loss of step, not one per skipped byte.
#include "card/stream_parser.h"

#include "link/protocol.h"

namespace qmx::sim {

namespace tag = link::tag;

namespace {
// The fields of an output run, in the order they must come.
constexpr uint8_t kRunTags[5] = {tag::kOutput1, tag::kOutput2, tag::kOutput3, tag::kDirection,
                                 tag::kSpindle};
constexpr uint8_t kNotInRun = 5;
}  // namespace

void StreamParser::Feed(const uint8_t* bytes, size_t length, PacketSink& sink) {
  size_t i = 0;
  while (i < length) {
    if (const size_t n = TakeWholePacket(bytes + i, length - i, sink)) {
      i += n;
      continue;
    }
    Take(bytes[i++], sink);
  }
}

// Between packets the parser stands at a tag with nothing open. There a
// clean motion record, status request or output run is read in one go,
// leaving the state exactly as the byte path would; anything else, and
// any packet cut by the end of the write, goes byte by byte.
size_t StreamParser::TakeWholePacket(const uint8_t* p, size_t available, PacketSink& sink) {
  if (state_ != State::kExpectTag || runNext_ != 0 || probeNext_ != 0 || headerPending_) return 0;
  switch (p[0]) {
    case tag::kRecordHeader: {
      if (available < link::kRecordSize || p[1] != 0 || p[2] != tag::kAxisData) return 0;
      uint8_t high = 0;
      for (size_t k = 3; k < link::kRecordSize; ++k) high |= p[k];
      if (high & 0x80) return 0;
      headerIsStop_ = afterOutput_;
      afterOutput_ = false;
      EndField(tag::kAxisData, 8, kNotInRun);
      int32_t counts[4];
      for (int j = 0; j < 4; ++j) {
        data_[2 * j] = p[3 + 2 * j];
        data_[2 * j + 1] = p[4 + 2 * j];
        counts[j] = link::DecodeAxisCount(data_[2 * j], data_[2 * j + 1]);
      }
      sink.OnRecord(counts);
      return link::kRecordSize;
    }
    case tag::kStatusRequest:
      if (available < 2 || p[1] != 0) return 0;
      afterOutput_ = false;
      EndField(tag::kStatusRequest, 1, kNotInRun);
      data_[0] = 0;
      sink.OnStatusRequest();
      return 2;
    case tag::kOutput1: {
      constexpr size_t kRunBytes = 2 * sizeof kRunTags;
      if (available < kRunBytes) return 0;
      for (size_t k = 0; k < sizeof kRunTags; ++k) {
        const uint8_t data = p[2 * k + 1];
        // Only the spindle byte may have bit 7 set.
        if (p[2 * k] != kRunTags[k] || (k != 4 && (data & 0x80))) return 0;
        run_[k] = data;
      }
      EndField(tag::kSpindle, 1, 4);
      data_[0] = run_[4];
      sink.OnOutput(run_, run_[3], run_[4]);
      afterOutput_ = true;
      return kRunBytes;
    }
    default:
      return 0;
  }
}

void StreamParser::EndField(uint8_t t, uint8_t size, uint8_t runPos) {
  inStep_ = true;
  tag_ = t;
  needed_ = have_ = size;
  dropField_ = false;
  fieldRunPos_ = runPos;
}

void StreamParser::Flush(PacketSink& sink) {
  if (headerPending_) ResolveHeader(sink);
}

void StreamParser::Take(uint8_t b, PacketSink& sink) {
  if (state_ == State::kData) {
    // Only the spindle byte may have bit 7 set; anywhere else such a byte
    // cuts the field short and is read again as a tag.
    if (tag_ == tag::kSpindle || (b & 0x80) == 0) {
      data_[have_++] = b;
      if (have_ == needed_) CompleteField(sink);
      return;
    }
    Error(sink);
  }
  if (headerPending_ && b != tag::kAxisData) ResolveHeader(sink);
  if ((b & 0x80) == 0) {
    Error(sink);  // a data byte where a tag belongs
    return;
  }
  StartField(b, sink);
}

void StreamParser::StartField(uint8_t t, PacketSink& sink) {
  const bool attached = headerPending_;  // only ever true here for an FD
  headerPending_ = false;
  const bool continuesRun = runNext_ != 0 && t == kRunTags[runNext_];
  if (runNext_ != 0 && !continuesRun) Error(sink);
  const bool continuesProbe =
      probeNext_ != 0 && t == (probeNext_ == 1 ? tag::kProbe2 : tag::kProbe3);
  if (probeNext_ != 0 && !continuesProbe) Error(sink);
  const bool stopCandidate = afterOutput_;
  afterOutput_ = false;

  tag_ = t;
  have_ = 0;
  needed_ = 1;
  dropField_ = false;
  fieldRunPos_ = kNotInRun;
  switch (t) {
    case tag::kOutput1:
      fieldRunPos_ = 0;
      runNext_ = 1;
      break;
    case tag::kOutput2:
    case tag::kOutput3:
    case tag::kSpindle:
    case tag::kDirection:
      if (continuesRun) {
        fieldRunPos_ = runNext_;
        runNext_ = runNext_ == 4 ? 0 : runNext_ + 1;
      } else if (t != tag::kDirection) {
        Error(sink);  // a run field with no run to belong to
        dropField_ = true;
      }
      break;
    case tag::kStatusRequest:
    case tag::kProbe1:
      break;
    case tag::kProbe2:
    case tag::kProbe3:
      if (!continuesProbe) {
        Error(sink);
        dropField_ = true;
      }
      break;
    case tag::kRecordHeader:
      headerIsStop_ = stopCandidate;
      break;
    case tag::kAxisData:
      needed_ = 8;
      if (!attached) {
        Error(sink);
        dropField_ = true;
      }
      break;
    default:
      Error(sink);  // unknown tag
      return;
  }
  state_ = State::kData;
}

void StreamParser::CompleteField(PacketSink& sink) {
  state_ = State::kExpectTag;
  if (dropField_) {
    dropField_ = false;
    return;
  }
  inStep_ = true;
  if (fieldRunPos_ != kNotInRun) {
    run_[fieldRunPos_] = data_[0];
    if (fieldRunPos_ == 4) {
      sink.OnOutput(run_, run_[3], run_[4]);
      afterOutput_ = true;
    }
    return;
  }
  if (tag_ == tag::kDirection) {
    sink.OnDirection(data_[0]);
    return;
  }
  if (tag_ == tag::kAxisData) {
    int32_t counts[4];
    for (int j = 0; j < 4; ++j) counts[j] = link::DecodeAxisCount(data_[2 * j], data_[2 * j + 1]);
    sink.OnRecord(counts);
    return;
  }
  // The remaining fields carry a single 0x00.
  if (data_[0] != 0) {
    Error(sink);
    return;
  }
  switch (tag_) {
    case tag::kStatusRequest:
      sink.OnStatusRequest();
      break;
    case tag::kProbe1:
      probeNext_ = 1;
      break;
    case tag::kProbe2:
      probeNext_ = 2;
      break;
    case tag::kProbe3:
      probeNext_ = 0;
      sink.OnProbe();
      break;
    case tag::kRecordHeader:
      headerPending_ = true;
      break;
    default:
      break;
  }
}

void StreamParser::ResolveHeader(PacketSink& sink) {
  headerPending_ = false;
  if (headerIsStop_) {
    sink.OnStop();
  } else {
    Error(sink);  // a record header with no axis data
  }
}

void StreamParser::Error(PacketSink& sink) {
  if (inStep_) sink.OnFramingError();
  inStep_ = false;
  state_ = State::kExpectTag;
  runNext_ = 0;
  probeNext_ = 0;
  headerPending_ = false;
  afterOutput_ = false;
  dropField_ = false;
}

}  // namespace qmx::sim
