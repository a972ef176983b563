// qkd: the codec plug-in's command-line companion. It loads the plug-in
// through the host stand-in, exactly as a host would, and drives it.
#include "tools/qkd/commands.h"

int main(int argc, char **argv) { return qkd_main(argc, argv); }
