// A platform that does nothing, for fuzz targets that drive one part of
// the plug-in and need none of the OS: each target overrides what it uses.
#pragma once

#include <string>

#include "platform/platform.h"

namespace qmx::fuzz {

class NullPlatform : public platform::Platform {
 public:
  uint32_t StartPeriodicTimer(uint32_t, platform::TimerCallback, void*) override { return 1; }
  void KillTimer(uint32_t) override {}
  uint32_t TickCount() override { return 0; }
  void Sleep(uint32_t) override {}
  bool CurrentDirectory(char*, uint32_t) override { return false; }
  std::string ModuleTitle() override { return "QMX7K"; }
  void AppendMenuItem(uint32_t, int, int32_t, const char*) override {}
  void OpenDebugFile(const char*) override {}
  void CloseDebugFile() override {}
  bool LoadDriver(link::DriverApi&, std::string&) override { return true; }
};

}  // namespace qmx::fuzz
