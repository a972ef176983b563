// Process-wide provider state shared by the registration code and the streams.
#pragma once

#include "kesta32.h"

namespace qkd {

enum class ProviderKind { Decoder = 0, Encoder = 1 };

// Copies text into the provider's last-error buffer (256 bytes, truncated, NUL-terminated).
void provider_set_error(ProviderKind which, const char *text);

// The load and unload handling: registration of both providers and its undoing.
// Called from the platform's library entry (an ELF constructor/destructor, or DllMain).
void plugin_process_attach();
void plugin_process_detach();

}  // namespace qkd
