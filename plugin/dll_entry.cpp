// Platform load entry: registration at load, unregistration at unload.
#include "plugin/provider.h"
