// The per-axis velocity generator shared by jogs, homing, probing and
// Reset: its arrays, in steps per 4 ms slice.
#pragma once

#include <cstdint>

#include "host/host_blocks.h"

namespace qmx {

using host::kDrivenAxes;
using host::kHostAxes;

// The per-axis velocity generator shared by jogs, homing, probing and Reset.
struct JogGenerator {
  int32_t jogTargetSpeed[kHostAxes] = {};  // steps per slice
  double jogSpeed[kHostAxes] = {};         // steps per slice, never negative
  double jogAccelStep[kHostAxes] = {};     // steps per slice per slice
  int16_t jogDirection[kHostAxes] = {};    // +1 or -1
  int32_t jogRampSteps[kHostAxes] = {};    // steps covered while accelerating
  int32_t sliceSteps[kHostAxes] = {};      // signed steps of the slice being built
  // A requested speed between whole steps per slice: its part below the
  // whole steps of jogTargetSpeed (0 for a whole-step request), and the
  // part of a step the slices so far owe, so that the average is the
  // request and a speed below one step per slice still moves.
  double jogTargetFraction[kHostAxes] = {};
  double sliceCarry[kHostAxes] = {};

  // Every target is set through these: whole steps per slice, or any speed.
  void SetTarget(int axis, int32_t stepsPerSlice) {
    jogTargetSpeed[axis] = stepsPerSlice;
    jogTargetFraction[axis] = 0.0;
    sliceCarry[axis] = 0.0;
  }
  void SetTarget(int axis, double stepsPerSlice);
};

}  // namespace qmx
