// The default simulated mill with a host configured to match its wiring:
// the fixture most end-to-end tests start from.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "testhost/test_host.h"
#include "world.h"

namespace qmx::e2e {

// Host tuning and signal table that match sim::DefaultMachine().
void ConfigureMillHost(testhost::TestHost& host, const sim::MachineConfig& machine);

// Card counter of an axis, as the card last counted it.
int32_t CardCounter(int axis);

class MillTest : public ::testing::Test {
 protected:
  explicit MillTest(sim::WorldConfig config = {});
  // Start-up, then cycles until the first one has connected.
  void StartConnected();
  testhost::TestHost& host() { return *host_; }
  const host::HostBlocks& h() { return host_->blocks(); }
  int32_t StepPosition(int axis);

  sim::WorldConfig config_;
  std::unique_ptr<testhost::TestHost> host_;
};

}  // namespace qmx::e2e
