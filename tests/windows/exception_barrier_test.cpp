// A C++ exception inside QMX7K.dll in a process that loaded the
// toolchain's shared unwinder DLL before the plug-in, as a host may that
// runs other plug-ins built with the same compiler. The plug-in's runtime
// start-up then hands its unwind tables to that DLL, while the plug-in
// throws and catches with its own, statically linked unwinder; its entry
// points' barrier must still catch everything.
//
// The throw is real: the test host's import routing makes the DLL's next
// malloc call fail, so that its C++ runtime throws (std::bad_alloc from
// operator new, or std::system_error from a mutex that cannot be set up).
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "link/messages.h"
#include "testhost/test_host.h"
#include "testhost/virtual_imports_win32.h"

namespace qmx {
namespace {

constexpr char kSharedUnwinder[] = "libgcc_s_dw2-1.dll";
constexpr char kFallbackName[] = "QMX-7K";

TEST(ExceptionBarrier, AFailedAllocationInSetProNameGivesTheFallbackNameAndThePlugInCarriesOn) {
  // Loaded already with the test host's own C++ runtime; loaded here too,
  // so that the case does not depend on how the test program is linked.
  const HMODULE unwinder = LoadLibraryA(kSharedUnwinder);
  ASSERT_NE(unwinder, nullptr) << kSharedUnwinder << " beside the test program";
  ASSERT_EQ(GetModuleHandleA("QMX7K.dll"), nullptr) << "the plug-in was loaded first";
  {
    testhost::TestHost host;
    // The host's callbacks come first (the real ones follow in Start); the
    // plug-in is made by the first call.
    host.api().SetCode(nullptr);
    // A profile path too long for the string's own buffer: copying it
    // allocates, if nothing before it does.
    char* profile = host.strings().Make(std::string(80, 'p') + ".xml");
    testhost::FailNextAllocation();
    const char* name = host.api().SetProName(profile);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, kFallbackName) << "nothing threw inside SetProName";

    // The next call has its memory, and the plug-in starts and runs.
    host.Start();
    EXPECT_EQ(host.displayName().rfind("QMX7K", 0), 0u) << host.displayName();
    EXPECT_NE(host.displayName(), kFallbackName);
    host.RunFor(500);
    EXPECT_EQ(host.LastMessage(), msg::kConnected);
  }
  FreeLibrary(unwinder);
}

// unwinder_probe.exe's exit code, or -1 when it could not be run.
int RunProbe(const std::string& arguments) {
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string program(self, n);
  program = program.substr(0, program.find_last_of("\\/") + 1) + "unwinder_probe.exe";
  std::string commandLine = "\"" + program + "\" " + arguments;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process))
    return -1;
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
    GetExitCodeProcess(process.hProcess, &code);
  else
    TerminateProcess(process.hProcess, 1);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

// The same throw in a host of its own that has no C++ runtime DLL, with
// and without the shared unwinder loaded before the plug-in.
TEST(ExceptionBarrier, AFailedAllocationInSetProNameIsCaughtWhateverUnwinderTheHostLoaded) {
  const struct {
    const char* host;
    const char* arguments;
  } cases[] = {
      {"without the shared unwinder", ""},
      {"with the shared unwinder loaded first", "--preload-shared-unwinder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(RunProbe(c.arguments), 0)
        << "0: fallback name; 1: no throw; 2: modules not as asked; other: the process died";
  }
}

}  // namespace
}  // namespace qmx
