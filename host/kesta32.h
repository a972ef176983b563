/* Host library interface as the plug-in and the host's programs see it.
 *
 * This is the project's own stand-in for the host audio library: the broker
 * that providers register their interface tables with, the allocator, and the
 * function-pointer types of everything the host calls through those tables.
 * Every host-facing function and every registered entry point uses the one
 * calling convention below; a mismatch would fail silently on 32-bit Windows.
 */
#ifndef KESTA32_H
#define KESTA32_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define KESTA_CALL __stdcall
#else
#define KESTA_CALL
#endif

#if defined(_WIN32)
#if defined(KESTA_BUILDING_HOST)
#define KESTA_API __declspec(dllexport)
#else
#define KESTA_API __declspec(dllimport)
#endif
#else
#define KESTA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A word of an interface entry or a provider attribute value: 32 bits on
 * 32-bit builds, pointer-sized elsewhere so that it can carry an address. */
typedef intptr_t ZulWord;

/* Provider handles are 32-bit host numbers. */
typedef uint32_t ZulProvider;

enum ZulEntryKind { ZUL_FUNCTION = 0, ZUL_ATTRIBUTE = 1, ZUL_PREFERENCE = 2 };

/* Subtypes tell the host how to show a value. */
enum ZulSubtype {
  ZUL_SUBTYPE_FUNCTION = 0,
  ZUL_SUBTYPE_INTEGER = 2,
  ZUL_SUBTYPE_VERSION = 3,
  ZUL_SUBTYPE_WARP_FLOAT = 4,
  ZUL_SUBTYPE_PERCENT_FLOAT = 5,
  ZUL_SUBTYPE_TEXT = 7
};

/* One interface entry: kind, address of its name, function address or token, subtype. */
typedef struct ZulEntry {
  ZulWord kind;
  ZulWord name;
  ZulWord value;
  ZulWord subtype;
} ZulEntry;

/* Opaque stream as the host holds it. */
typedef struct OrvStream OrvStream;

/* Read callback handed to each stream: (user value, destination, byte count, -1)
 * returns the bytes stored; fewer than asked means the input has ended. */
typedef int32_t(KESTA_CALL *OrvReadCallback)(ZulWord user, void *dest, int32_t bytes, int32_t offset);

/* Entry points a provider registers. */
typedef ZulWord(KESTA_CALL *ProviderQueryAttributeFn)(int32_t token);
typedef int32_t(KESTA_CALL *OrvStartupFn)(void);
typedef int32_t(KESTA_CALL *OrvShutdownFn)(void);
typedef const char *(KESTA_CALL *OrvErrorFn)(void);
typedef OrvStream *(KESTA_CALL *OrvStreamOpenFn)(ZulWord user, OrvReadCallback read, int32_t input_size);
typedef int32_t(KESTA_CALL *OrvStreamProcessFn)(OrvStream *stream, void *dest, int32_t bytes);
typedef int32_t(KESTA_CALL *OrvStreamAttributeFn)(OrvStream *stream, int32_t token);
typedef int32_t(KESTA_CALL *OrvStreamSetPreferenceFn)(OrvStream *stream, int32_t token, const void *value);
typedef int32_t(KESTA_CALL *OrvStreamSeekFn)(OrvStream *stream, int32_t position);
typedef int32_t(KESTA_CALL *OrvStreamCloseFn)(OrvStream *stream);

/* Broker. */
KESTA_API ZulProvider KESTA_CALL ZUL_provider_library_handle(void);
KESTA_API ZulProvider KESTA_CALL ZUL_alloc_provider_handle(uint32_t reserved);
KESTA_API int32_t KESTA_CALL ZUL_register_interface(ZulProvider provider, const char *interface_name,
                                                    int32_t entry_count, const ZulEntry *entries);
KESTA_API int32_t KESTA_CALL ZUL_unregister_interface(ZulProvider provider, const char *interface_name,
                                                      int32_t entry_count, const ZulEntry *entries);

/* Allocator: contents undefined, null when memory is exhausted. */
KESTA_API void *KESTA_CALL QEM_mem_alloc_lock(uint32_t bytes);
KESTA_API void KESTA_CALL QEM_mem_free_lock(void *block);

#ifdef __cplusplus
}
#endif

#endif
