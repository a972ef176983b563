/*
 * Turns a subcommand's arguments into parsed options or an exit code, and words its messages on
 * standard error. Help goes through stdio to standard output, so that path ends in
 * finish_standard_output, which turns lost output into exit code 1. Parse errors end in
 * usage_error and exit code 2.
 */
#include "tools/qkd/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#if !defined(QKD_VERSION)
#define QKD_VERSION "unknown"
#endif

namespace qkdtool {

namespace {

class OwnUsage : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App *, std::string) const override { return ""; }
};

}  // namespace

const char *version_text() { return "qkd " QKD_VERSION; }

void use_own_usage(CLI::App &app) { app.formatter(std::make_shared<OwnUsage>()); }

bool parse_command_line(CLI::App &app, const char *command, int argc, char **argv, int *exitCode) {
  try {
    // CallForHelp and CallForAllHelp derive from ParseError, so their handlers must come first;
    // otherwise --help would end as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    std::fputs(app.help().c_str(), stdout);
    *exitCode = finish_standard_output(command);
    return false;
  } catch (const CLI::CallForAllHelp &) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    *exitCode = finish_standard_output(command);
    return false;
  } catch (const CLI::ParseError &e) {
    *exitCode = usage_error(command, e.what());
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

int finish_standard_output(const char *command) {
  const int earlier = errno;  // from a write that failed before, when the buffer filled
  // Cleared so that an error set by this flush is told apart from the saved one, which serves only
  // when the flush sets none.
  errno = 0;
  bool failed = std::fflush(stdout) != 0;
  const int error = errno != 0 ? errno : earlier;
  // std::cout shares standard output's buffer.
  std::cout.flush();
  // The stream's error flag outlives the write that set it, so output lost earlier counts even
  // when this last flush succeeds.
  failed = failed || std::ferror(stdout) != 0 || !std::cout;
  if (!failed) return 0;
  const std::string why = error != 0 ? std::strerror(error) : "write error";
  if (command != nullptr && *command != '\0') {
    std::fprintf(stderr, "qkd %s: cannot write to standard output: %s\n", command, why.c_str());
  } else {
    std::fprintf(stderr, "qkd: cannot write to standard output: %s\n", why.c_str());
  }
  return 1;
}

}  // namespace qkdtool
