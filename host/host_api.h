// The host stand-in's API for programs: load a plug-in, see what it
// registered, call its entry points without casting, and drive its streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesta32.h"

namespace kesta {

// Copies of what a provider registered; names are the host's own copies.
struct Entry {
  int32_t kind = 0;  // ZUL_FUNCTION, ZUL_ATTRIBUTE, ZUL_PREFERENCE
  std::string name;
  ZulWord value = 0;  // function address or token
  int32_t subtype = 0;
};

struct Interface {
  std::string name;
  std::vector<Entry> entries;
};

struct Provider {
  ZulProvider handle = 0;
  std::vector<Interface> interfaces;  // in registration order
};

// A loaded plug-in module. Opaque.
struct Plugin;

// Loads the module at path; its load entry registers its providers. Null on failure, with the
// loader's reason in *error when given. Loading a module that is already loaded shares it.
KESTA_API Plugin *load_plugin(const std::string &path, std::string *error = nullptr);
// Unloads the module (its unload entry unregisters its providers). Accepts null.
KESTA_API void unload_plugin(Plugin *plugin);

struct PluginUnloader {
  void operator()(Plugin *plugin) const { unload_plugin(plugin); }
};
using PluginPtr = std::unique_ptr<Plugin, PluginUnloader>;

// The plug-in module built next to the running program: <exe dir>/../lib/qkd_plugin.so,
// or qkd_plugin.dll beside the program on Windows.
KESTA_API std::string default_plugin_path();

// Providers registered by the plug-in's load, in handle order; with null, every provider the
// broker knows (including ones registered by code linked into the program).
KESTA_API std::vector<Provider> providers(const Plugin *plugin = nullptr);
KESTA_API std::optional<Provider> provider(ZulProvider handle);

// First entry of that interface with that name (and kind, when given).
KESTA_API const Entry *find_entry(const Provider &provider, std::string_view interface_name,
                                  std::string_view entry_name, int32_t kind = -1);
KESTA_API std::optional<Entry> find_entry(ZulProvider provider, std::string_view interface_name,
                                          std::string_view entry_name, int32_t kind = -1);

// Case-insensitive wildcard match ('*' any run, '?' one character), as Windows matches ".QKD".
KESTA_API bool wildcard_match(std::string_view pattern, std::string_view text);
// Splits a list of NUL-terminated texts closed by an empty text. Null gives nothing.
KESTA_API std::vector<std::string> split_text_list(const char *list);

// The provider-wide entry points of the "ORV codec" interface; null where not registered.
struct CodecFunctions {
  ProviderQueryAttributeFn query_attribute = nullptr;
  OrvStartupFn startup = nullptr;
  OrvShutdownFn shutdown = nullptr;
  OrvErrorFn error = nullptr;
};
KESTA_API CodecFunctions codec_functions(const Provider &provider);

// The "ORV stream" entry points. Empty unless open, process, attribute, set_preference and close
// are all registered; seek may be null.
struct StreamFunctions {
  OrvStreamOpenFn open = nullptr;
  OrvStreamProcessFn process = nullptr;
  OrvStreamAttributeFn attribute = nullptr;
  OrvStreamSetPreferenceFn set_preference = nullptr;
  OrvStreamSeekFn seek = nullptr;
  OrvStreamCloseFn close = nullptr;
};
KESTA_API std::optional<StreamFunctions> stream_functions(const Provider &provider);

// A provider attribute as the host sees it: the "ORV codec" attribute's token passed to the
// provider's query function. Empty when the attribute or the query function is missing.
KESTA_API std::optional<ZulWord> query_attribute(const Provider &provider, std::string_view name);

// The provider whose "Input file types" patterns match the file's name (directories ignored).
KESTA_API std::optional<Provider> find_provider_for_file(const Plugin *plugin, std::string_view file_name);

// Read callbacks for stream open. file_read_callback takes a FILE* as its user value;
// memory_read_callback a MemoryReader*.
struct MemoryReader {
  const void *data = nullptr;
  std::size_t size = 0;
  std::size_t position = 0;
};
KESTA_API int32_t KESTA_CALL file_read_callback(ZulWord user, void *dest, int32_t bytes, int32_t offset);
KESTA_API int32_t KESTA_CALL memory_read_callback(ZulWord user, void *dest, int32_t bytes, int32_t offset);

// Allocator controls for tests. mem_fail_at(n): the n-th QEM_mem_alloc_lock from now fails
// (1 = the next one), 0 disables. mem_live: blocks currently allocated.
KESTA_API void mem_fail_at(long n);
KESTA_API long mem_live();
KESTA_API long mem_count();

}  // namespace kesta
