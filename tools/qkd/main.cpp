// qkd: the codec plug-in's command-line companion. It loads the plug-in
// through the host stand-in, exactly as a host would, and drives it.
#include <cstdio>
#include <cstring>

#include "tools/qkd/commands.h"

namespace {

constexpr const char *kUsage =
    "usage: qkd <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  providers [PLUGIN]   list the providers the plug-in registers, their\n"
    "                       interfaces, entries and provider attributes\n"
    "  decode ...           decode encoded speech (.QKD) to raw PCM\n"
    "  encode ...           encode raw PCM (.RAW) to encoded speech\n"
    "\n"
    "PLUGIN defaults to the qkd_plugin module installed with this program.\n"
    "Run 'qkd <command> --help' for a command's options.\n"
    "Exit codes: 0 success, 1 failure, 2 usage error.\n";

struct Command {
  const char *name;
  int (*run)(int, char **);
};

constexpr Command kCommands[] = {
    {"providers", run_providers},
    {"decode", run_decode},
    {"encode", run_encode},
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fputs("qkd: no command given\n\n", stderr);
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char *command = argv[1];
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0 || std::strcmp(command, "help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  for (const Command &c : kCommands) {
    if (std::strcmp(command, c.name) == 0) return c.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "qkd: unknown command '%s'\n\n", command);
  std::fputs(kUsage, stderr);
  return 2;
}
