// The plug-in's core on host blocks of real size, with the fake driver and
// platform and scriptable host callbacks: host, card and plug-in in one
// line, `CoreFixture fx;`, for tests of single steps.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host_blocks.h"
#include "link/device.h"
#include "plugin/core.h"
#include "support/fake_driver.h"
#include "support/fake_platform.h"

namespace qmx::test {

// Callback state shared by the plain-function callbacks below.
struct FakeHost {
  std::map<int32_t, bool> leds;
  std::map<int32_t, double> dros;
  std::vector<int32_t> buttons;
  int32_t menuRange = 500;
};
FakeHost& Callbacks();
host::HostCallbacks FakeHostCallbacks();

// A host string the fixture owns, for hostMessage.
class MessageString {
 public:
  MessageString();
  ~MessageString();
  char** object() { return &chars_; }

 private:
  char* chars_ = nullptr;
};

class CoreFixture : public ::testing::Test {
 protected:
  CoreFixture();
  ~CoreFixture() override;

  // A connected device object, as after start-up and the first cycle.
  CTevraK720Win& Connect();
  // The status frame the fake card will deliver on the next read.
  void QueueFrame(const link::StatusFrame& frame);
  std::string Message() {
    char* chars = h().Get(host::field::hostMessage);
    return chars ? chars : "";
  }

  std::vector<uint8_t> motion_, settings_, planner_, view_;
  uint8_t bypass_ = 0;
  FakePlatform platform_;
  std::unique_ptr<Core> core_;
  Core& core() { return *core_; }
  const host::HostBlocks& h() { return core_->host; }
  CTevraK720Win& dev() { return *core_->link.device; }

 private:
  MessageString message_;
};

}  // namespace qmx::test
