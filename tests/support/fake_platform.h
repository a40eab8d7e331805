// A platform on a hand-driven clock for unit tests: timers are recorded,
// not run; sleeping advances the tick count; the driver is the fake one.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qmx::test {

class FakePlatform : public platform::Platform {
 public:
  struct Timer {
    uint32_t id;
    uint32_t periodMs;
    platform::TimerCallback cb;
    void* ctx;
    bool alive;
  };
  uint32_t StartPeriodicTimer(uint32_t periodMs, platform::TimerCallback cb, void* ctx) override;
  void KillTimer(uint32_t id) override;
  uint32_t TickCount() override {
    if (clockThrows) throw std::runtime_error("no clock");
    return ticks;
  }
  void Sleep(uint32_t ms) override {
    ticks += ms;
    slept += ms;
  }
  bool CurrentDirectory(char* buffer, uint32_t size) override;
  std::string ModuleTitle() override { return moduleTitle; }
  void AppendMenuItem(uint32_t window, int position, int32_t id, const char* text) override;
  void OpenDebugFile(const char*) override { ++debugOpens; }
  void CloseDebugFile() override { ++debugCloses; }
  bool LoadDriver(link::DriverApi& api, std::string& error) override;

  // Fires every live timer once, as the OS would after one period.
  void FireTimers();
  int LiveTimers() const;

  uint32_t ticks = 0;
  bool clockThrows = false;  // TickCount throws, as a failing platform call might
  uint64_t slept = 0;
  std::string moduleTitle = "QMX7K";
  std::string currentDirectory = "/tmp";
  bool driverPresent = true;
  std::vector<Timer> timers;
  struct Menu {
    uint32_t window;
    int position;
    int32_t id;
    std::string text;
  };
  std::vector<Menu> menus;
  int debugOpens = 0, debugCloses = 0;
};

}  // namespace qmx::test
