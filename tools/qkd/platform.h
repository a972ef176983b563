// The few operating-system calls the tool needs, the same on POSIX and Windows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qkdtool {

// True when standard error is a terminal (a progress bar is worth drawing).
bool stderr_is_terminal();

// Puts a standard stream into binary mode, so that Windows neither turns "\n" into
// "\r\n" nor stops reading at ^Z. Nothing to do on POSIX.
void set_binary_mode(std::FILE *stream);

// Creates a new file that must not exist yet, with the permissions of any new file.
// Returns a descriptor, or -1 with errno set.
int create_new_file(const std::string &path);

}  // namespace qkdtool
