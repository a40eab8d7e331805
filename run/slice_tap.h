// The runner's view of every record the card plays, for samples with a row
// per 4 ms slice. The card calls it with the world locked; the runner takes
// the rows, under the same lock, after each of its steps.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "card/card_simulator.h"
#include "job_actions.h"
#include "machine/machine.h"
#include "world.h"

namespace qmx::tool::run_detail {

// Stands between the card and the machine to see every record the card
// plays, for a trace with a row per slice; passes everything on to the
// machine. Called with the world locked, on whichever thread moved the
// clock, so it only copies numbers into storage that keeps its capacity.
class SliceTap : public sim::CardWiring {
 public:
  struct Row {
    uint64_t us = 0;  // when the record finished playing
    std::array<int64_t, kAxes> position{};
    std::array<int32_t, kAxes> steps{};
    uint32_t inputs = 0;
    std::array<uint8_t, 3> outputs{};
    uint8_t direction = 0, spindle = 0;
    uint32_t fifo = 0;
    int32_t tag = 0;  // the job line of a streamed record; 0 for the plug-in's own
  };

  SliceTap() {
    auto world = sim::TheWorld().Lock();
    machine_ = &world.machine();
    card_ = &world.card();
    rows_.reserve(1024);
    card_->Wire(this);
  }
  ~SliceTap() override { sim::TheWorld().Lock().card().Wire(machine_); }
  SliceTap(const SliceTap&) = delete;
  SliceTap& operator=(const SliceTap&) = delete;

  static void Capture(const sim::Machine& m, const sim::CardSimulator& c, Row& r) {
    for (int i = 0; i < kAxes; ++i) r.position[i] = m.PositionSteps(i);
    r.inputs = c.InputWord();
    r.outputs = c.OutputBytes();
    r.direction = c.DirectionByte();
    r.spindle = c.SpindleByte();
    r.fifo = static_cast<uint32_t>(c.FifoLevel());
    r.tag = c.PlayedTag();
  }
  // With the world locked: hands over the rows so far.
  void Take(std::vector<Row>& out) {
    out.swap(rows_);
    rows_.clear();
  }

  void OnSlice(const int32_t steps[4]) override {
    machine_->OnSlice(steps);
    Row r;
    Capture(*machine_, *card_, r);
    // When the card's slice ended, not when the catch-up that played it
    // ran: one time base, a slice apart, however the plays were batched.
    r.us = card_->SliceEndUs();
    std::copy(steps, steps + kAxes, r.steps.begin());
    rows_.push_back(r);
  }
  void OnTime(uint64_t nowUs) override { machine_->OnTime(nowUs); }
  void BeforeFrame() override { machine_->BeforeFrame(); }

 private:
  sim::Machine* machine_ = nullptr;
  sim::CardSimulator* card_ = nullptr;
  std::vector<Row> rows_;
};

}  // namespace qmx::tool::run_detail
