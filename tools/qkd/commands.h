// The qkd program's subcommands. Each gets its own argument vector, argv[0]
// being the subcommand's name, and returns the program's exit code:
// 0 success, 1 failure while working, 2 usage error.
#pragma once

int run_providers(int argc, char **argv);
int run_decode(int argc, char **argv);
int run_encode(int argc, char **argv);
int run_info(int argc, char **argv);

// The whole program: argv[1] names the subcommand.
int qkd_main(int argc, char **argv);
