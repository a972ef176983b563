// Platform load entry: registration at load, unregistration at unload.
#include "plugin/provider.h"

#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH: qkd::plugin_process_attach(); break;
    case DLL_PROCESS_DETACH: qkd::plugin_process_detach(); break;
    default:  // thread notifications: nothing to do
      break;
  }
  return TRUE;
}

#else

namespace {
__attribute__((constructor)) void on_load() { qkd::plugin_process_attach(); }
__attribute__((destructor)) void on_unload() { qkd::plugin_process_detach(); }
}  // namespace

#endif
