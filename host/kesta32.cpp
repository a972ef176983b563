#include "kesta32.h"
