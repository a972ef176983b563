/*
 * Loads plug-in modules, finds the functions and attributes their providers publish, and picks a
 * provider for a file name. load_plugin names its Plugin record to the broker as owner while the
 * module's entry code runs, and that record later selects the module's providers. Lookups work on
 * provider copies from the broker: find_entry searches by interface and entry name, and the typed
 * function tables and attribute queries build on it. Loading and unloading share a loader lock,
 * taken before the mutex that guards the plug-in list. Two read callbacks feed a codec from a file
 * or from memory.
 */
#include "host_api.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "broker.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace kesta {

struct Plugin {
  void *module = nullptr;
  std::string path;
  // Successful loads not yet matched by an unload; the module is closed when this reaches zero.
  int references = 1;
};

namespace {

std::mutex g_plugins_mutex;
std::vector<Plugin *> g_plugins;

// Held across a module's load or unload, its entry code included, as a real
// host's loader lock is: the broker credits the handles taken meanwhile to the
// one module loading, so two loads must not overlap. Recursive, so that a load
// entry may itself load.
std::recursive_mutex g_loader_lock;

#if defined(_WIN32)
void *open_module(const std::string &path, std::string *error) {
  HMODULE m = LoadLibraryA(path.c_str());
  if (m == nullptr && error != nullptr)
    *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
  return reinterpret_cast<void *>(m);
}
void close_module(void *module) { FreeLibrary(reinterpret_cast<HMODULE>(module)); }
#else
void *open_module(const std::string &path, std::string *error) {
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps the
  // module's symbols from resolving those of other modules.
  void *m = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m == nullptr && error != nullptr) {
    // Reading dlerror also clears it, so its text is fetched once and kept.
    const char *why = dlerror();
    *error = why != nullptr ? why : ("cannot load " + path);
  }
  return m;
}
void close_module(void *module) { dlclose(module); }
#endif

// The cast is unchecked: Fn must be the true signature of the named entry. Gives null when the
// provider has no such function.
template <typename Fn>
Fn entry_function(const Provider &provider, std::string_view iface, std::string_view name) {
  const Entry *e = find_entry(provider, iface, name, ZUL_FUNCTION);
  return e != nullptr ? reinterpret_cast<Fn>(e->value) : nullptr;
}

std::string_view base_name(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

Plugin *load_plugin(const std::string &path, std::string *error) {
  const std::lock_guard<std::recursive_mutex> loader(g_loader_lock);
  // Allocated before the module is opened because its address is the owner key for handles taken
  // during the load.
  auto *plugin = new Plugin;
  plugin->path = path;
  broker::begin_load(plugin);
  void *module = open_module(path, error);
  broker::end_load();
  if (module == nullptr) {
    delete plugin;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_plugins_mutex);
  for (Plugin *known : g_plugins) {
    // The system returns the same handle for a module that is already open, so two paths to one
    // module share the first record.
    if (known->module == module) {
      // Already loaded: its load entry did not run again, the providers stay with the first load.
      close_module(module);
      ++known->references;
      delete plugin;
      return known;
    }
  }
  plugin->module = module;
  g_plugins.push_back(plugin);
  return plugin;
}

void unload_plugin(Plugin *plugin) {
  if (plugin == nullptr) return;
  const std::lock_guard<std::recursive_mutex> loader(g_loader_lock);
  {
    std::lock_guard<std::mutex> lock(g_plugins_mutex);
    if (--plugin->references > 0) return;
    std::erase(g_plugins, plugin);
  }
  // The list mutex is already released, so the module's exit code does not run under it, while the
  // loader lock still keeps other loads out. The record is deleted only afterwards.
  close_module(plugin->module);
  delete plugin;
}

std::string default_plugin_path() {
#if defined(_WIN32)
  char buffer[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  std::string exe(buffer, n);
  const std::size_t cut = exe.find_last_of("/\\");
  // Keeps the separator: C:\app\host.exe leads to C:\app\qkd_plugin.dll.
  return (cut == std::string::npos ? std::string() : exe.substr(0, cut + 1)) + "qkd_plugin.dll";
#else
  char buffer[4096];
  // readlink adds no terminator, so the string below is built from the returned length.
  // /opt/bin/host leads to /opt/bin/../lib/qkd_plugin.so.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "../lib/qkd_plugin.so";
  std::string exe(buffer, static_cast<std::size_t>(n));
  const std::size_t cut = exe.find_last_of('/');
  return exe.substr(0, cut + 1) + "../lib/qkd_plugin.so";
#endif
}

std::vector<Provider> providers(const Plugin *plugin) { return broker::snapshot(plugin); }

std::optional<Provider> provider(ZulProvider handle) { return broker::find(handle); }

// A negative kind accepts any kind. The result points into provider and is valid only while that
// object lives unchanged.
const Entry *find_entry(const Provider &provider, std::string_view interface_name, std::string_view entry_name,
                        int32_t kind) {
  for (const Interface &i : provider.interfaces) {
    if (i.name != interface_name) continue;
    for (const Entry &e : i.entries) {
      if (e.name == entry_name && (kind < 0 || e.kind == kind)) return &e;
    }
  }
  return nullptr;
}

std::optional<Entry> find_entry(ZulProvider handle, std::string_view interface_name, std::string_view entry_name,
                                int32_t kind) {
  std::optional<Provider> p = broker::find(handle);
  if (!p) return std::nullopt;
  const Entry *e = find_entry(*p, interface_name, entry_name, kind);
  if (e == nullptr) return std::nullopt;
  // Returned by value, since the provider it was found in is local to this function.
  return *e;
}

// Matches without regard to case; '*' stands for any run, even an empty one, and '?' for one
// character. On a mismatch only the latest star is widened. For *.qkd and a.qkd.qkd, the first
// .qkd leaves text over, so resume moves on until the second one ends the text.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string> split_text_list(const char *list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  while (*list != '\0') {
    out.emplace_back(list);
    // Skips the text and its terminator. An empty text ends the list, so the list must close with
    // an extra null: "a\0b\0\0" gives a and b.
    list += out.back().size() + 1;
  }
  return out;
}

// Entries the provider lacks stay null, so callers must test each one before calling it.
CodecFunctions codec_functions(const Provider &provider) {
  CodecFunctions f;
  f.query_attribute = entry_function<ProviderQueryAttributeFn>(provider, "ORV codec", "PROVIDER_query_attribute");
  f.startup = entry_function<OrvStartupFn>(provider, "ORV codec", "ORV_startup");
  f.shutdown = entry_function<OrvShutdownFn>(provider, "ORV codec", "ORV_shutdown");
  f.error = entry_function<OrvErrorFn>(provider, "ORV codec", "ORV_error");
  return f;
}

std::optional<StreamFunctions> stream_functions(const Provider &provider) {
  StreamFunctions f;
  f.open = entry_function<OrvStreamOpenFn>(provider, "ORV stream", "ORV_stream_open");
  f.process = entry_function<OrvStreamProcessFn>(provider, "ORV stream", "ORV_stream_process");
  f.attribute = entry_function<OrvStreamAttributeFn>(provider, "ORV stream", "ORV_stream_attribute");
  f.set_preference = entry_function<OrvStreamSetPreferenceFn>(provider, "ORV stream", "ORV_stream_set_preference");
  f.seek = entry_function<OrvStreamSeekFn>(provider, "ORV stream", "ORV_stream_seek");
  f.close = entry_function<OrvStreamCloseFn>(provider, "ORV stream", "ORV_stream_close");
  // seek is left out of this test: a provider without it is accepted, and callers must check that
  // pointer themselves.
  if (f.open == nullptr || f.process == nullptr || f.attribute == nullptr || f.set_preference == nullptr ||
      f.close == nullptr)
    return std::nullopt;
  return f;
}

std::optional<ZulWord> query_attribute(const Provider &provider, std::string_view name) {
  const Entry *e = find_entry(provider, "ORV codec", name, ZUL_ATTRIBUTE);
  const CodecFunctions f = codec_functions(provider);
  if (e == nullptr || f.query_attribute == nullptr) return std::nullopt;
  // For an attribute, the entry's value is the number to ask the provider with, not the answer. An
  // empty result means it could not be asked, which differs from an answer of 0.
  return f.query_attribute(static_cast<int32_t>(e->value));
}

std::optional<Provider> find_provider_for_file(const Plugin *plugin, std::string_view file_name) {
  // Patterns are compared with the last path component only, so directory names cannot match.
  const std::string_view name = base_name(file_name);
  for (const Provider &p : providers(plugin)) {
    const std::optional<ZulWord> list = query_attribute(p, "Input file types");
    if (!list || *list == 0) continue;
    const std::vector<std::string> texts = split_text_list(reinterpret_cast<const char *>(*list));
    // Pairs of description and pattern; a pattern may hold several, separated by ';'.
    for (std::size_t i = 1; i < texts.size(); i += 2) {
      std::string_view patterns = texts[i];
      while (!patterns.empty()) {
        const std::size_t cut = patterns.find(';');
        // The first match wins, in snapshot order. For "*.a;*.b" the first pass tests *.a and the
        // second *.b; without a further ';' the rest becomes empty and the loop ends.
        if (wildcard_match(patterns.substr(0, cut), name)) return p;
        patterns = cut == std::string_view::npos ? std::string_view() : patterns.substr(cut + 1);
      }
    }
  }
  return std::nullopt;
}

int32_t KESTA_CALL file_read_callback(ZulWord user, void *dest, int32_t bytes, int32_t) {
  auto *file = reinterpret_cast<std::FILE *>(user);
  if (file == nullptr || dest == nullptr || bytes <= 0) return 0;
  // May return fewer bytes than asked; 0 stands for the end of the file and for a read error
  // alike.
  return static_cast<int32_t>(std::fread(dest, 1, static_cast<std::size_t>(bytes), file));
}

int32_t KESTA_CALL memory_read_callback(ZulWord user, void *dest, int32_t bytes, int32_t) {
  auto *reader = reinterpret_cast<MemoryReader *>(user);
  if (reader == nullptr || dest == nullptr || bytes <= 0 || reader->position >= reader->size) return 0;
  // Clipped to what is left: with size 10, position 8 and 4 bytes asked, 2 are copied and the next
  // call returns 0.
  const std::size_t n = std::min(static_cast<std::size_t>(bytes), reader->size - reader->position);
  std::memcpy(dest, static_cast<const unsigned char *>(reader->data) + reader->position, n);
  reader->position += n;
  return static_cast<int32_t>(n);
}

}  // namespace kesta
