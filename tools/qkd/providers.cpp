// qkd providers: what the plug-in registers, as the host sees it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_api.h"
#include "tools/qkd/cli.h"
#include "tools/qkd/codec_host.h"
#include "tools/qkd/commands.h"

namespace {

constexpr const char *kUsage =
    "usage: qkd providers [PLUGIN]\n"
    "\n"
    "Loads the plug-in (default: $QKD_PLUGIN, else the qkd_plugin module installed\n"
    "with qkd) and "
    "prints every provider it registers: its provider attributes with the values\n"
    "its attribute query returns, then each interface with every entry (kind,\n"
    "name, token or function address, subtype). A version is shown as\n"
    "major.minor followed by the raw number, e.g. 1.0 (256).\n";

const char *kind_name(int32_t kind) {
  switch (kind) {
    case ZUL_FUNCTION: return "function";
    case ZUL_ATTRIBUTE: return "attribute";
    case ZUL_PREFERENCE: return "preference";
    // A kind outside the three is still listed, so an unexpected entry shows up in the table.
    default: return "?";
  }
}

const char *subtype_name(int32_t subtype) {
  switch (subtype) {
    case ZUL_SUBTYPE_FUNCTION: return "function";
    case ZUL_SUBTYPE_INTEGER: return "integer";
    case ZUL_SUBTYPE_VERSION: return "version";
    case ZUL_SUBTYPE_WARP_FLOAT: return "float (warp)";
    case ZUL_SUBTYPE_PERCENT_FLOAT: return "float (percent)";
    case ZUL_SUBTYPE_TEXT: return "text";
    default: return "unknown";
  }
}

std::string hex(ZulWord value) {
  char buf[32];
  // Going through uintptr_t keeps the digits to the width of a pointer; a direct cast could extend
  // a sign on a 32-bit build.
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(static_cast<uintptr_t>(value)));
  return buf;
}

// The low 32 bits of the word are the float's own bit pattern, so they are copied, not converted:
// 0x3F800000 gives 1.0, where a cast would give 1065353216.
float float_of(ZulWord value) {
  const auto bits = static_cast<uint32_t>(value);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Texts are single texts, except the file-type lists: texts closed by an empty one.
bool is_text_list(const std::string &name) { return name.find("file types") != std::string::npos; }

// A provider attribute's value, shown by its subtype.
std::string format_value(const std::string &name, ZulWord value, int32_t subtype) {
  char buf[64];
  switch (subtype) {
    case ZUL_SUBTYPE_TEXT: {
      if (value == 0) return "(none)";
      // Single texts and lists share one subtype, so the attribute's name decides. A single text
      // has no empty text after it for the list reader to stop at.
      if (!is_text_list(name)) return reinterpret_cast<const char *>(value);
      const std::vector<std::string> texts = kesta::split_text_list(reinterpret_cast<const char *>(value));
      // Description and pattern pairs.
      std::string out;
      // Four texts "Ogg", "*.ogg", "WAV", "*.wav" become "Ogg [*.ogg]; WAV [*.wav]"; a last
      // description without a pattern is shown without brackets.
      for (std::size_t i = 0; i < texts.size(); i += 2) {
        if (!out.empty()) out += "; ";
        out += texts[i];
        if (i + 1 < texts.size()) out += " [" + texts[i + 1] + "]";
      }
      return out;
    }
    case ZUL_SUBTYPE_VERSION: {
      const auto v = static_cast<long long>(value);
      // The low byte is the minor number and the bits above it the major: 258 prints as "1.2
      // (258)".
      std::snprintf(buf, sizeof buf, "%lld.%lld (%lld)", v >> 8, v & 0xFF, v);
      return buf;
    }
    case ZUL_SUBTYPE_WARP_FLOAT:
    case ZUL_SUBTYPE_PERCENT_FLOAT:
      std::snprintf(buf, sizeof buf, "%g", static_cast<double>(float_of(value)));
      return buf;
    // Integers come here, and so do unknown subtypes, shown as plain numbers.
    default: std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value)); return buf;
  }
}

// Rows of cells printed with every column as wide as its widest cell.
void print_table(const std::vector<std::vector<std::string>> &rows, const char *indent) {
  std::vector<std::size_t> width;
  for (const auto &row : rows) {
    // Rows may differ in length, so the list of widths grows when a longer row comes.
    if (width.size() < row.size()) width.resize(row.size(), 0);
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  for (const auto &row : rows) {
    std::string line = indent;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Pads to the column's width and two spaces more: a cell of 4 in a column of 9 gets 7. The
      // last cell gets none, so lines have no padding at the end.
      if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
    }
    std::puts(line.c_str());
  }
}

void print_provider(const kesta::Provider &p, int number) {
  // Both a missing answer and a zero word lead to "(no name)", since a zero word would hand printf
  // a null string.
  const std::optional<ZulWord> name = kesta::query_attribute(p, "Name");
  std::printf("Provider %d (handle %u): %s\n", number, static_cast<unsigned>(p.handle),
              name && *name != 0 ? reinterpret_cast<const char *>(*name) : "(no name)");
  // What it converts, by the descriptions of its file-type lists.
  const auto description = [&](const char *attribute) {
    const std::optional<ZulWord> list = kesta::query_attribute(p, attribute);
    const std::vector<std::string> texts =
        kesta::split_text_list(list ? reinterpret_cast<const char *>(*list) : nullptr);
    // The texts come in pairs, so the first is the description of the first file type; an empty
    // list shows "?".
    return texts.empty() ? std::string("?") : texts[0];
  };
  std::printf("  Converts %s to %s\n", description("Input file types").c_str(),
              description("Output file types").c_str());

  // Provider attributes: the "ORV codec" attributes answered by the provider's query function.
  const kesta::CodecFunctions codec = kesta::codec_functions(p);
  // Collected before printing, because the column widths need all rows and the heading is left out
  // when there are none.
  std::vector<std::vector<std::string>> attrs;
  for (const kesta::Interface &i : p.interfaces) {
    if (i.name != "ORV codec") continue;
    for (const kesta::Entry &e : i.entries) {
      if (e.kind != ZUL_ATTRIBUTE) continue;
      // For an attribute entry, value is the token to ask with, not the answer. Without a query
      // function the attribute is still listed, with a note in place of its value.
      const std::string value =
          codec.query_attribute != nullptr
              ? format_value(e.name, codec.query_attribute(static_cast<int32_t>(e.value)), e.subtype)
              : "(no attribute query)";
      attrs.push_back({e.name, value});
    }
  }
  if (!attrs.empty()) {
    std::puts("  Attributes:");
    print_table(attrs, "    ");
  }

  for (const kesta::Interface &i : p.interfaces) {
    std::printf("  Interface \"%s\" (%zu entries):\n", i.name.c_str(), i.entries.size());
    std::vector<std::vector<std::string>> rows;
    // The headings are an ordinary row, so they count towards the column widths.
    rows.push_back({"#", "kind", "name", "token/function", "subtype"});
    int n = 1;
    for (const kesta::Entry &e : i.entries) {
      // A function entry holds an address, shown in hex; the other kinds hold a token, shown in
      // decimal.
      const std::string target =
          e.kind == ZUL_FUNCTION ? hex(e.value) : std::to_string(static_cast<long long>(e.value));
      rows.push_back({std::to_string(n++), kind_name(e.kind), e.name, target,
                      std::to_string(e.subtype) + " " + subtype_name(e.subtype)});
    }
    print_table(rows, "    ");
  }
}

}  // namespace

// Returns 2 for a wrong command line and 1 when the plug-in does not load or registers nothing;
// otherwise the status comes from finish_standard_output. Options are checked in order, so --help
// wins only over what follows it.
int run_providers(int argc, char **argv) {
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return qkdtool::finish_standard_output("providers");
    }
    // A lone "-" is not taken for an option and becomes the plug-in path.
    if (arg[0] == '-' && arg[1] != '\0') {
      std::fprintf(stderr, "qkd providers: unknown option '%s'\n\n%s", arg, kUsage);
      return 2;
    }
    if (!path.empty()) {
      std::fprintf(stderr, "qkd providers: more than one plug-in given\n\n%s", kUsage);
      return 2;
    }
    path = arg;
  }
  path = path.empty() ? qkdtool::plugin_path() : qkdtool::plugin_file(path);

  std::string error;
  // Must outlive the printing below: the query functions called there, and the texts they return,
  // belong to the loaded module.
  kesta::PluginPtr plugin(kesta::load_plugin(path, &error));
  if (!plugin) {
    std::fprintf(stderr, "qkd providers: cannot load plug-in %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  const std::vector<kesta::Provider> providers = kesta::providers(plugin.get());
  // A plug-in that loads but registers nothing counts as a failure, so a script can tell from the
  // exit status.
  if (providers.empty()) {
    std::fprintf(stderr, "qkd providers: %s registered no provider\n", path.c_str());
    return 1;
  }
  std::printf("Plug-in %s: %zu provider%s\n", path.c_str(), providers.size(), providers.size() == 1 ? "" : "s");
  int number = 1;
  for (const kesta::Provider &p : providers) {
    std::puts("");
    print_provider(p, number++);
  }
  return qkdtool::finish_standard_output("providers");
}
