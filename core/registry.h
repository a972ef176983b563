// Per-instance directory of named values and hooks.
//
// The engine's parts create hooks, publish values and fire hooks; observers
// outside the pipeline reach everything else through the 30-slot operation
// table that comes with each registry. Every record, node, link and name copy
// comes from engine_alloc; published data and callback user data are never
// owned by the registry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qkd {

// Doubly linked list; both ends null when empty.
struct Node {
  void *data;  // the record the node carries
  Node *next;
  Node *prev;
};

struct List {
  Node *first;
  Node *last;
};

struct RegistryLists {
  List *hooks;
  List *callbacks;
  List *values;
};

// Callback user data is pointer-sized so that an observer can pass an address.
using RegistryUserData = std::uintptr_t;
// Called as function(user data, hook node) when an attached hook fires; the result is not looked at.
using RegistryCallbackFn = int32_t (*)(RegistryUserData userData, Node *hook);
// Called as release(user data, callback node) when the callback is destroyed.
using RegistryReleaseFn = void (*)(RegistryUserData userData, Node *callback);

struct HookRecord {
  char *name;
  List *links;  // LinkRecord nodes, descending priority
  int32_t enabled;
};

struct CallbackRecord {
  char *name;
  RegistryCallbackFn function;
  RegistryReleaseFn release;  // may be null
  RegistryUserData userData;
  List *links;
  int32_t enabled;
};

// Joins one hook and one callback; sits in both records' link lists.
struct LinkRecord {
  uint16_t priority;
  CallbackRecord *callback;
  HookRecord *hook;
};

// Element types: only the size of one element matters to the registry.
enum RegistryElementType : int32_t {
  REG_ELEM_NONE = 0,  // byte blocks carry no element type
  REG_ELEM_BYTE = 1,
  REG_ELEM_FLAG8 = 2,  // 8-bit flag
  REG_ELEM_INT16 = 3,
  REG_ELEM_UINT16 = 4,
  REG_ELEM_INT32 = 5,
  REG_ELEM_UINT32 = 6,
  REG_ELEM_WORD32 = 7,
  REG_ELEM_LONG32 = 8,
  REG_ELEM_FLOAT32 = 9,
  REG_ELEM_FLOAT64 = 10
};

enum RegistryValueKind : int32_t {
  REG_KIND_SINGLE = 0,          // one element at data, writable
  REG_KIND_POINTER = 1,         // data is the value (a pointer), read-only
  REG_KIND_CONSTANT = 2,        // 16-bit constant held in data itself, read-only
  REG_KIND_ARRAY = 3,           // count elements at data, writable
  REG_KIND_ARRAY_READONLY = 4,  // count elements at data, read-only
  REG_KIND_BYTES = 5            // count bytes at data, writable
};

// Size in bytes of one element of the type, 0 for a type outside 1..10.
std::size_t registry_element_size(int32_t elementType);

struct ValueRecord {
  char *name;
  void *data;
  int32_t count;
  int32_t elementType;
  int32_t kind;
};

// Statuses: 0 success, 1 failure.
using RegStatus = uint16_t;

// The operation table, in slot order. Slots 6, 18 and 29 hold a function that does nothing.
struct RegistryOps {
  RegStatus (*hookDestroy)(RegistryLists *lists, Node *hook);          // 0
  Node *(*hookCreate)(RegistryLists *lists, const char *name);         // 1
  RegStatus (*hookFire)(Node *hook);                                   // 2
  RegStatus (*hookDisable)(Node *hook);                                // 3
  RegStatus (*hookEnable)(Node *hook);                                 // 4
  Node *(*hookFind)(RegistryLists *lists, const char *name);           // 5
  void (*reserved6)();                                                 // 6
  RegStatus (*callbackDestroy)(RegistryLists *lists, Node *callback);  // 7
  Node *(*callbackCreate)(RegistryLists *lists, const char *name, RegistryCallbackFn function,
                          RegistryReleaseFn release, RegistryUserData userData);  // 8
  Node *(*callbackFind)(RegistryLists *lists, const char *name);                  // 9
  RegStatus (*callbackDisable)(Node *callback);                                   // 10
  RegStatus (*callbackEnable)(Node *callback);                                    // 11
  RegStatus (*callbackAttach)(Node *hook, Node *callback, uint16_t priority);     // 12
  RegStatus (*callbackDetach)(Node *hook, Node *callback);                        // 13
  RegistryCallbackFn (*callbackGetFunction)(Node *callback);                      // 14
  RegStatus (*callbackSetFunction)(Node *callback, RegistryCallbackFn function);  // 15
  RegistryUserData (*callbackGetData)(Node *callback);                            // 16
  RegStatus (*callbackSetData)(Node *callback, RegistryUserData userData);        // 17
  void (*reserved18)();                                                           // 18
  RegStatus (*valueDestroy)(RegistryLists *lists, Node *value);                   // 19
  Node *(*valuePublishArray)(RegistryLists *lists, void *data, int32_t elementType, int32_t count,
                             const char *name);  // 20
  Node *(*valuePublishArrayReadonly)(RegistryLists *lists, void *data, int32_t elementType, int32_t count,
                                     const char *name);  // 21
  Node *(*valuePublishSingle)(RegistryLists *lists, void *data, int32_t elementType,
                              const char *name);                                                      // 22
  Node *(*valuePublishBytes)(RegistryLists *lists, void *data, int32_t byteCount, const char *name);  // 23
  Node *(*valuePublishPointer)(RegistryLists *lists, void *pointer, const char *name);                // 24
  Node *(*valuePublishConstant)(RegistryLists *lists, int16_t value, const char *name);               // 25
  Node *(*valueFind)(RegistryLists *lists, const char *name);                                         // 26
  RegStatus (*valueRead)(Node *value, void *destination);                                             // 27
  RegStatus (*valueWrite)(Node *value, const void *source);                                           // 28
  void (*reserved29)();                                                                               // 29
};
static_assert(sizeof(RegistryOps) == 30 * sizeof(void *), "the operation table has 30 slots");

struct Registry {
  RegistryLists *lists;
  RegistryOps *ops;
};

// A new registry with empty lists and a filled table, or null when memory runs out
// (nothing is left allocated then).
Registry *registry_create();
// Destroys every hook, then every callback (each released once), then every value. Accepts null.
void registry_destroy(Registry *registry);

// List primitives. Appending and inserting return the new node, or null when memory runs out.
Node *registry_list_append(List *list, void *data);
Node *registry_list_insert_before(List *list, Node *at, void *data);
void registry_list_remove(List *list, Node *node);
Node *registry_list_find(const List *list, const void *data);

// The operations of the table, callable directly.
RegStatus hook_destroy(RegistryLists *lists, Node *hook);
Node *hook_create(RegistryLists *lists, const char *name);
RegStatus hook_fire(Node *hook);
RegStatus hook_disable(Node *hook);
RegStatus hook_enable(Node *hook);
Node *hook_find(RegistryLists *lists, const char *name);

RegStatus callback_destroy(RegistryLists *lists, Node *callback);
Node *callback_create(RegistryLists *lists, const char *name, RegistryCallbackFn function, RegistryReleaseFn release,
                      RegistryUserData userData);
Node *callback_find(RegistryLists *lists, const char *name);
RegStatus callback_disable(Node *callback);
RegStatus callback_enable(Node *callback);
RegStatus callback_attach(Node *hook, Node *callback, uint16_t priority);
RegStatus callback_detach(Node *hook, Node *callback);
RegistryCallbackFn callback_get_function(Node *callback);
RegStatus callback_set_function(Node *callback, RegistryCallbackFn function);
RegistryUserData callback_get_data(Node *callback);
RegStatus callback_set_data(Node *callback, RegistryUserData userData);

RegStatus value_destroy(RegistryLists *lists, Node *value);
Node *value_publish_array(RegistryLists *lists, void *data, int32_t elementType, int32_t count, const char *name);
Node *value_publish_array_readonly(RegistryLists *lists, void *data, int32_t elementType, int32_t count,
                                   const char *name);
Node *value_publish_single(RegistryLists *lists, void *data, int32_t elementType, const char *name);
Node *value_publish_bytes(RegistryLists *lists, void *data, int32_t byteCount, const char *name);
Node *value_publish_pointer(RegistryLists *lists, void *pointer, const char *name);
Node *value_publish_constant(RegistryLists *lists, int16_t value, const char *name);
Node *value_find(RegistryLists *lists, const char *name);
RegStatus value_read(Node *value, void *destination);
RegStatus value_write(Node *value, const void *source);

// Conveniences for the engine's parts, which hold a Registry (possibly none):
// a null registry publishes nothing and finds nothing.
inline RegistryLists *registry_lists(Registry *registry) { return registry != nullptr ? registry->lists : nullptr; }
inline Node *hook_create(Registry *registry, const char *name) { return hook_create(registry_lists(registry), name); }
inline Node *hook_find(Registry *registry, const char *name) { return hook_find(registry_lists(registry), name); }
inline Node *value_find(Registry *registry, const char *name) { return value_find(registry_lists(registry), name); }
inline Node *value_publish_array(Registry *registry, void *data, int32_t elementType, int32_t count, const char *name) {
  return value_publish_array(registry_lists(registry), data, elementType, count, name);
}
inline Node *value_publish_array_readonly(Registry *registry, void *data, int32_t elementType, int32_t count,
                                          const char *name) {
  return value_publish_array_readonly(registry_lists(registry), data, elementType, count, name);
}
inline Node *value_publish_single(Registry *registry, void *data, int32_t elementType, const char *name) {
  return value_publish_single(registry_lists(registry), data, elementType, name);
}
inline Node *value_publish_bytes(Registry *registry, void *data, int32_t byteCount, const char *name) {
  return value_publish_bytes(registry_lists(registry), data, byteCount, name);
}
inline Node *value_publish_pointer(Registry *registry, void *pointer, const char *name) {
  return value_publish_pointer(registry_lists(registry), pointer, name);
}
inline Node *value_publish_constant(Registry *registry, int16_t value, const char *name) {
  return value_publish_constant(registry_lists(registry), value, name);
}

}  // namespace qkd
