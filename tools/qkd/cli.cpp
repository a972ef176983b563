#include "tools/qkd/cli.h"

#include <cstdio>

namespace qkdtool {

bool parse_command_line(CLI::App &app, int argc, char **argv, int *exitCode) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    const int code = app.exit(e);
    *exitCode = code == 0 ? 0 : 2;
    return false;
  }
  return true;
}

void report(const char *command, const std::string &file, const std::string &text) {
  if (file.empty()) {
    std::fprintf(stderr, "qkd %s: %s\n", command, text.c_str());
  } else {
    std::fprintf(stderr, "qkd %s: %s: %s\n", command, file.c_str(), text.c_str());
  }
}

int usage_error(const char *command, const std::string &text) {
  std::fprintf(stderr, "qkd %s: %s\nRun with --help for more information.\n", command, text.c_str());
  return 2;
}

}  // namespace qkdtool
