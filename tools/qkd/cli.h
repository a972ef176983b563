// What the subcommands share: their argument parser, messages and checks.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace qkdtool {

// The program's version, as --version prints it.
const char *version_text();

// One usage block per help: the command's own text, which begins with its usage
// lines, without the parser's generated one.
void use_own_usage(CLI::App &app);

// Parses; on --help prints it and sets *exitCode to 0 (1 when standard output
// fails), on a usage error prints "qkd <command>: <message>" and sets it to 2.
// True when the command should go on.
bool parse_command_line(CLI::App &app, const char *command, int argc, char **argv, int *exitCode);

// "qkd <command>: <file>: <text>" on standard error (no file: "qkd <command>: <text>").
void report(const char *command, const std::string &file, const std::string &text);
// A usage error: the message and a pointer to --help; returns 2.
int usage_error(const char *command, const std::string &text);

// Flushes standard output: 0, or 1 after reporting why what was printed did not
// all arrive (a full disk, a closed pipe).
int finish_standard_output(const char *command);

// How messages name a path: "-" is standard input or output.
inline std::string shown_input(const std::string &path) { return path == "-" ? "standard input" : path; }
inline std::string shown_output(const std::string &path) { return path == "-" ? "standard output" : path; }

}  // namespace qkdtool
