// The broker and the allocator of the host stand-in.
#include "kesta32.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "broker.h"

namespace {

// A provider appears here once its first interface is registered and leaves with its last, so a
// stored record is not empty between calls. The owner is copied from the handle's entry in
// handleOwners and is null for handles made outside a module load.
struct ProviderRecord {
  const void *owner = nullptr;
  std::vector<kesta::Interface> interfaces;
};

// One mutex guards all fields. The broker functions take it themselves, while new_handle expects
// it to be held already.
struct BrokerState {
  std::mutex mutex;
  ZulProvider nextHandle = 1;
  ZulProvider processLibraryHandle = 0;  // handed out outside a module load
  // Set from begin_load to end_load. Handles allocated in between are booked under this owner,
  // whichever thread asks for them.
  const void *loadingOwner = nullptr;
  ZulProvider loadingLibraryHandle = 0;
  // Entries stay after a provider unregisters, so its handle can register again under the same
  // owner.
  std::map<ZulProvider, const void *> handleOwners;
  std::map<ZulProvider, ProviderRecord> providers;
};

// Built on the first call, so code that registers from its own static initializers finds a
// constructed broker whatever the initialization order.
BrokerState &state() {
  static BrokerState s;
  return s;
}

// The caller must hold the mutex. Numbering starts at 1, which leaves 0 free to mean no handle.
ZulProvider new_handle(BrokerState &s) {
  const ZulProvider h = s.nextHandle++;
  s.handleOwners[h] = s.loadingOwner;
  return h;
}

kesta::Provider to_provider(ZulProvider handle, const ProviderRecord &record) {
  kesta::Provider p;
  p.handle = handle;
  p.interfaces = record.interfaces;
  return p;
}

std::atomic<long> g_mem_count{0};
std::atomic<long> g_mem_live{0};
std::atomic<long> g_mem_fail_at{0};  // absolute allocation number to refuse; 0 none

}  // namespace

namespace kesta::broker {

// The map iterates in ascending key order, which gives the handle order callers see. The records
// are copied under the lock, so later registrations cannot change a result already returned.
std::vector<Provider> snapshot(const void *owner) {
  BrokerState &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<Provider> out;
  for (const auto &[handle, record] : s.providers) {
    if (owner == nullptr || record.owner == owner) out.push_back(to_provider(handle, record));
  }
  return out;
}

std::optional<Provider> find(ZulProvider handle) {
  BrokerState &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.providers.find(handle);
  if (it == s.providers.end()) return std::nullopt;
  return to_provider(it->first, it->second);
}

// The owner is set before the library handle is made, because new_handle books the handle under
// the current loadingOwner.
void begin_load(const void *owner) {
  BrokerState &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.loadingOwner = owner;
  s.loadingLibraryHandle = new_handle(s);
}

void end_load() {
  BrokerState &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.loadingOwner = nullptr;
  s.loadingLibraryHandle = 0;
}

}  // namespace kesta::broker

namespace kesta {

// Turns the relative n into an absolute allocation number: after 7 allocations, n = 1 stores 8,
// and the next call, numbered 8, is refused.
void mem_fail_at(long n) { g_mem_fail_at.store(n <= 0 ? 0 : g_mem_count.load() + n); }
long mem_live() { return g_mem_live.load(); }
long mem_count() { return g_mem_count.load(); }

}  // namespace kesta

extern "C" {

// Gives the same handle for the whole of one load. Outside a load, one process-wide handle is made
// on first use and shared from then on.
KESTA_API ZulProvider KESTA_CALL ZUL_provider_library_handle(void) {
  BrokerState &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.loadingLibraryHandle != 0) return s.loadingLibraryHandle;
  if (s.processLibraryHandle == 0) s.processLibraryHandle = new_handle(s);
  return s.processLibraryHandle;
}

KESTA_API ZulProvider KESTA_CALL ZUL_alloc_provider_handle(uint32_t) {
  BrokerState &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return new_handle(s);
}

// 1 when the interface is registered, 0 when refused. The entry array and the texts it points to
// are copied: the caller's array is temporary.
KESTA_API int32_t KESTA_CALL ZUL_register_interface(ZulProvider provider, const char *interface_name,
                                                    int32_t entry_count, const ZulEntry *entries) {
  if (provider == 0 || interface_name == nullptr || entry_count < 0 || (entry_count > 0 && entries == nullptr))
    return 0;
  // The copy is built before the lock is taken and before the broker changes, so a nameless entry
  // halfway through leaves an earlier registration intact.
  kesta::Interface copy;
  copy.name = interface_name;
  copy.entries.reserve(static_cast<std::size_t>(entry_count));
  for (int32_t i = 0; i < entry_count; ++i) {
    const ZulEntry &e = entries[i];
    if (e.name == 0) return 0;
    kesta::Entry entry;
    entry.kind = static_cast<int32_t>(e.kind);
    entry.name = reinterpret_cast<const char *>(e.name);
    entry.value = e.value;
    entry.subtype = static_cast<int32_t>(e.subtype);
    copy.entries.push_back(std::move(entry));
  }
  BrokerState &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto owner = s.handleOwners.find(provider);
  if (owner == s.handleOwners.end()) return 0;  // not a handle this broker gave out
  ProviderRecord &record = s.providers[provider];
  record.owner = owner->second;
  // Registering an interface again replaces it.
  auto same = std::find_if(record.interfaces.begin(), record.interfaces.end(),
                           [&](const kesta::Interface &i) { return i.name == copy.name; });
  // Replacing in place keeps the interface's position, and with it the registration order.
  if (same != record.interfaces.end())
    *same = std::move(copy);
  else
    record.interfaces.push_back(std::move(copy));
  return 1;
}

// With no interface name, removes every interface of the provider; otherwise the named one.
// 1 when something was removed.
KESTA_API int32_t KESTA_CALL ZUL_unregister_interface(ZulProvider provider, const char *interface_name, int32_t,
                                                      const ZulEntry *) {
  BrokerState &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.providers.find(provider);
  if (it == s.providers.end()) return 0;
  if (interface_name == nullptr) {
    s.providers.erase(it);
    return 1;
  }
  auto &ifaces = it->second.interfaces;
  auto same =
      std::find_if(ifaces.begin(), ifaces.end(), [&](const kesta::Interface &i) { return i.name == interface_name; });
  if (same == ifaces.end()) return 0;
  ifaces.erase(same);
  // Without this, find and snapshot would go on reporting a provider that has no interfaces.
  if (ifaces.empty()) s.providers.erase(it);
  return 1;
}

KESTA_API void *KESTA_CALL QEM_mem_alloc_lock(uint32_t bytes) {
  // fetch_add returns the old count, so adding 1 numbers the calls from 1. Refused calls are
  // counted too.
  const long k = g_mem_count.fetch_add(1) + 1;
  long target = g_mem_fail_at.load();
  if (target != 0 && k == target) {
    // Disarms only if the target is still the one just read, so a new target set by another thread
    // meanwhile survives.
    g_mem_fail_at.compare_exchange_strong(target, 0);
    return nullptr;
  }
  // malloc(0) may return null, which the caller would take for exhausted memory, so an empty
  // request gets one byte.
  void *block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) return nullptr;
  // Contents are undefined for the caller: make that visible instead of handing out zeros.
  std::memset(block, 0xA5, bytes);
  g_mem_live.fetch_add(1);
  return block;
}

KESTA_API void KESTA_CALL QEM_mem_free_lock(void *block) {
  if (block == nullptr) return;
  g_mem_live.fetch_sub(1);
  std::free(block);
}

}  // extern "C"
