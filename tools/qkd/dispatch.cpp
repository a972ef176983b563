// The program's command table and top-level help.
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "tools/qkd/cli.h"
#include "tools/qkd/commands.h"

namespace {

constexpr const char *kUsage =
    "usage: qkd <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  encode     encode speech (WAV, FLAC, Ogg Vorbis, AIFF, raw PCM, ...) to .qkd\n"
    "  decode     decode .qkd to WAV or raw PCM, with time warp and comfort noise\n"
    "  info       frame count, duration and bit rate of a .qkd file; per-frame parameters\n"
    "  providers  list the providers the plug-in registers, their interfaces and attributes\n"
    "\n"
    "Run 'qkd <command> --help' for a command's options, 'qkd --version' for the\n"
    "version; 'man qkd' for the manual.\n"
    "The codec plug-in is the one installed with qkd, or $QKD_PLUGIN when set.\n"
    "Exit codes: 0 success, 1 failure, 2 usage error.\n";

struct Command {
  const char *name;
  int (*run)(int, char **);
};

// dispatch compares argv[1] with these names exactly, case included. kUsage is separate text, so a
// new command needs a row here and a line there.
constexpr Command kCommands[] = {
    {"encode", run_encode},
    {"decode", run_decode},
    {"info", run_info},
    {"providers", run_providers},
};

}  // namespace

namespace {

int dispatch(int argc, char **argv) {
  if (argc < 2) {
    // A missing command is a usage error, so the text goes to stderr with status 2; help that was
    // asked for goes to stdout.
    std::fputs("qkd: no command given\n\n", stderr);
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char *command = argv[1];
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0 || std::strcmp(command, "help") == 0) {
    std::fputs(kUsage, stdout);
    return qkdtool::finish_standard_output("");
  }
  if (std::strcmp(command, "--version") == 0 || std::strcmp(command, "-V") == 0) {
    std::puts(qkdtool::version_text());
    return qkdtool::finish_standard_output("");
  }
  for (const Command &c : kCommands) {
    // The command gets its own name as argv[0]: `qkd info a.qkd` reaches run_info with argc 2 and
    // {"info", "a.qkd"}.
    if (std::strcmp(command, c.name) == 0) return c.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "qkd: unknown command '%s'\n\n", command);
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

// Turns a standard exception from any command into one line on stderr and status 1. The bad_alloc
// handler must stand first, since std::exception is its base class and would catch it; its fixed
// text needs no string built while memory is short.
int qkd_main(int argc, char **argv) {
  try {
    return dispatch(argc, argv);
  } catch (const std::bad_alloc &) {
    std::fputs("qkd: out of memory\n", stderr);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "qkd: %s\n", e.what());
  }
  return 1;
}
