// Import redirection for the Windows test host. The plug-in's platform
// layer calls the system through its import address table; the slots of
// the functions below are overwritten, after LoadLibrary and before the
// first entry point, with functions that forward to the system hooks'
// table, which is how the Linux test host serves the same calls.
//
// The table is the module's own: the runtime linked into the DLL reaches
// Sleep and GetTickCount through the same slots and gets simulated time
// too (it sleeps only while spinning on a lock held elsewhere).
//
// The C runtime's malloc is routed too, to a pass-through that a test can
// make fail once (FailNextAllocation).
#include "testhost/virtual_imports_win32.h"

#include <mmsystem.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/system_hooks.h"
#include "testhost/win32/import_slots_win32.h"

// Defined by test_host.cpp for both builds.
extern "C" const QmxSystemHookTable* QmxSystemHooks();

namespace qmx::testhost {

namespace {

const QmxSystemHookTable& Hooks() {
  return *QmxSystemHooks();
}

// Periodic timers: the callback and its argument, for the hooks' timer
// which calls back with a context pointer. Kept until the module is gone,
// since a tick already handed to the timer thread may still run after a
// kill.
struct MmTimer {
  LPTIMECALLBACK callback;
  DWORD_PTR user;
};

// The simulated host window's menu bar and its menus, as handles that are
// the addresses of these records: a bar has position -1.
struct VirtualMenu {
  HWND window;
  int position;
};

std::mutex g_mutex;  // protects both lists
std::deque<MmTimer> g_timers;
std::deque<VirtualMenu> g_menus;

void OnVirtualTick(uint32_t id, void* context) {
  const auto* timer = static_cast<const MmTimer*>(context);
  timer->callback(id, 0, timer->user, 0, 0);
}

MMRESULT WINAPI VirtualTimeSetEvent(UINT delayMs, UINT, LPTIMECALLBACK callback, DWORD_PTR user,
                                    UINT flags) {
  // Only what the platform asks for; anything else fails, visibly.
  if (flags != (TIME_PERIODIC | TIME_CALLBACK_FUNCTION) || !callback) return 0;
  MmTimer* timer = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    timer = &g_timers.emplace_back(MmTimer{callback, user});
  }
  return Hooks().startPeriodicTimer(delayMs, OnVirtualTick, timer);
}

MMRESULT WINAPI VirtualTimeKillEvent(UINT id) {
  Hooks().killTimer(id);
  return MMSYSERR_NOERROR;
}

DWORD WINAPI VirtualGetTickCount() {
  return Hooks().tickCount();
}

void WINAPI VirtualSleep(DWORD ms) {
  Hooks().sleep(ms);
}

const VirtualMenu* FindMenu(HMENU handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const VirtualMenu& m : g_menus)
    if (reinterpret_cast<HMENU>(const_cast<VirtualMenu*>(&m)) == handle) return &m;
  return nullptr;
}

HMENU MakeMenu(HWND window, int position) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return reinterpret_cast<HMENU>(&g_menus.emplace_back(VirtualMenu{window, position}));
}

// Every handle the plug-in is given is the simulated host window, whose
// menu bar holds as many menus as asked for: the entry is recorded by the
// hooks, with the window and position the plug-in chose.
BOOL WINAPI VirtualIsWindow(HWND window) {
  return window != nullptr;
}

HMENU WINAPI VirtualGetMenu(HWND window) {
  return window ? MakeMenu(window, -1) : nullptr;
}

HMENU WINAPI VirtualGetSubMenu(HMENU bar, int position) {
  const VirtualMenu* m = FindMenu(bar);
  if (!m) return GetSubMenu(bar, position);
  if (m->position != -1 || position < 0) return nullptr;
  return MakeMenu(m->window, position);
}

BOOL WINAPI VirtualInsertMenuA(HMENU menu, UINT where, UINT flags, UINT_PTR id, LPCSTR text) {
  const VirtualMenu* m = FindMenu(menu);
  if (!m) return InsertMenuA(menu, where, flags, id, text);
  if (m->position < 0 || !(flags & MF_BYPOSITION) ||
      (flags & (MF_POPUP | MF_BITMAP | MF_OWNERDRAW)))
    return FALSE;
  if (Hooks().appendMenuItem)
    Hooks().appendMenuItem(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m->window)),
                           m->position, static_cast<int32_t>(id), text);
  return TRUE;
}

// The C runtime's malloc, which every allocation of the DLL (operator new
// of its own C++ runtime included) reaches through its import; one call
// fails when armed, as on a host short of memory.
using MallocFn = void*(__cdecl*)(size_t);
std::atomic<MallocFn> g_realMalloc{nullptr};
std::atomic<bool> g_failNextAllocation{false};

void* __cdecl VirtualMalloc(size_t size) {
  if (g_failNextAllocation.exchange(false)) return nullptr;
  const MallocFn real = g_realMalloc.load();
  return real ? real(size) : std::malloc(size);
}

struct Route {
  const char* dll;
  const char* name;
  void* replacement;
};

}  // namespace

void RouteImportsToTestHost(HMODULE module) {
  const Route routes[] = {
      {"winmm.dll", "timeSetEvent", FunctionAddress(VirtualTimeSetEvent)},
      {"winmm.dll", "timeKillEvent", FunctionAddress(VirtualTimeKillEvent)},
      {"kernel32.dll", "GetTickCount", FunctionAddress(VirtualGetTickCount)},
      {"kernel32.dll", "Sleep", FunctionAddress(VirtualSleep)},
      {"user32.dll", "IsWindow", FunctionAddress(VirtualIsWindow)},
      {"user32.dll", "GetMenu", FunctionAddress(VirtualGetMenu)},
      {"user32.dll", "GetSubMenu", FunctionAddress(VirtualGetSubMenu)},
      {"user32.dll", "InsertMenuA", FunctionAddress(VirtualInsertMenuA)},
      {"msvcrt.dll", "malloc", FunctionAddress(VirtualMalloc)},
  };
  for (const Route& r : routes) {
    void* original = RouteImport(module, r.dll, r.name, r.replacement);
    if (!original)
      throw std::runtime_error(std::string("the plug-in no longer imports ") + r.name + " from " +
                               r.dll + ": the test host's stand-in would go unused");
    if (r.replacement == FunctionAddress(VirtualMalloc))
      g_realMalloc = reinterpret_cast<MallocFn>(reinterpret_cast<void (*)()>(original));
  }
}

void FailNextAllocation() {
  g_failNextAllocation = true;
}

void ForgetRoutedImports() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_timers.clear();
  g_menus.clear();
}

}  // namespace qmx::testhost
