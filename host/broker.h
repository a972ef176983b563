// The broker's records, shared by the C entry points and the program API.
#pragma once

#include <vector>

#include "host_api.h"

namespace kesta::broker {

// Snapshot of the providers owned by owner (every provider when owner is null), in handle order.
std::vector<Provider> snapshot(const void *owner);
std::optional<Provider> find(ZulProvider handle);

// While a module loads, the handles it takes belong to owner; the library handle is allocated here.
void begin_load(const void *owner);
void end_load();

}  // namespace kesta::broker
