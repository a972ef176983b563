// What the subcommands share: their argument parser, messages and checks.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace qkdtool {

// Parses; on --help prints it and sets *exitCode to 0, on a usage error prints the
// message and sets it to 2. True when the command should go on.
bool parse_command_line(CLI::App &app, int argc, char **argv, int *exitCode);

// "qkd <command>: <file>: <text>" on standard error (no file: "qkd <command>: <text>").
void report(const char *command, const std::string &file, const std::string &text);
// A usage error: the message and a pointer to --help; returns 2.
int usage_error(const char *command, const std::string &text);

// How messages name a path: "-" is standard input or output.
inline std::string shown_input(const std::string &path) { return path == "-" ? "standard input" : path; }
inline std::string shown_output(const std::string &path) { return path == "-" ? "standard output" : path; }

}  // namespace qkdtool
