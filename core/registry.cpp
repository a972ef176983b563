/*
 * Keeps three lists of named records: hooks, callbacks and values. Attaching a callback to a hook
 * makes one link record that sits in the link lists of both, and firing the hook walks its links
 * in priority order. A value names memory the publisher owns, or carries a small constant, and is
 * read and written according to its kind. List nodes serve as the handles callers hold, and the
 * records behind them come zero-filled from engine_alloc, which the code relies on for null
 * pointers. Destroying the registry releases hooks, then callbacks, then values.
 */
#include "core/registry.h"

#include <cstring>

#include "core/alloc.h"

namespace qkd {

namespace {

// The record owns this copy, so the caller's string need not outlive the call. The length includes
// the terminator; null means the allocation failed.
char *copy_name(const char *name) {
  const std::size_t n = std::strlen(name) + 1;
  char *copy = static_cast<char *>(engine_alloc(n));
  if (copy != nullptr) std::memcpy(copy, name, n);
  return copy;
}

// The casts are unchecked: a node must come from the list of the matching kind. A null node gives
// a null record, which callers test instead of the node.
HookRecord *hook_of(Node *node) { return node != nullptr ? static_cast<HookRecord *>(node->data) : nullptr; }
CallbackRecord *callback_of(Node *node) {
  return node != nullptr ? static_cast<CallbackRecord *>(node->data) : nullptr;
}
ValueRecord *value_of(Node *node) { return node != nullptr ? static_cast<ValueRecord *>(node->data) : nullptr; }

// Links are kept in descending priority; among equal priorities the newer goes last.
Node *insert_by_priority(List *links, LinkRecord *link) {
  for (Node *n = links->first; n != nullptr; n = n->next) {
    // The comparison is strict, which puts equals in order of arrival. With priorities 5 and 3
    // present, a 4 goes before the 3, while another 3 finds nothing lower and is appended.
    if (static_cast<LinkRecord *>(n->data)->priority < link->priority)
      return registry_list_insert_before(links, n, link);
  }
  return registry_list_append(links, link);
}

// Element-by-element copy; count elements of the value's type.
RegStatus copy_elements(void *dst, const void *src, int32_t elementType, int32_t count) {
  const std::size_t size = registry_element_size(elementType);
  // An unknown type code has size 0 and fails before anything is copied. A count of zero or less
  // copies nothing and still succeeds.
  if (size == 0) return 1;
  auto *d = static_cast<unsigned char *>(dst);
  auto *s = static_cast<const unsigned char *>(src);
  for (int32_t i = 0; i < count; ++i) std::memcpy(d + i * size, s + i * size, size);
  return 0;
}

// Common path of the value_publish functions. Only the data pointer is stored, so the memory must
// stay valid for as long as the value may be read or written. Names are not checked for
// duplicates.
Node *publish(RegistryLists *lists, void *data, int32_t elementType, int32_t count, int32_t kind, const char *name) {
  if (lists == nullptr || lists->values == nullptr || name == nullptr) return nullptr;
  auto *value = static_cast<ValueRecord *>(engine_alloc(sizeof(ValueRecord)));
  if (value == nullptr) return nullptr;
  Node *node = registry_list_append(lists->values, value);
  if (node == nullptr) {
    engine_free(value);
    return nullptr;
  }
  value->name = copy_name(name);
  // The node is already in the list here; it has to come out again, since find_by_name passes the
  // name of each record it meets to strcmp.
  if (value->name == nullptr) {
    registry_list_remove(lists->values, node);
    engine_free(value);
    return nullptr;
  }
  value->data = data;
  value->count = count;
  value->elementType = elementType;
  value->kind = kind;
  return node;
}

// Walks from the oldest node, so with two records of one name the earlier one is found until it is
// destroyed.
Node *find_by_name(List *list, const char *name) {
  if (list == nullptr || name == nullptr) return nullptr;
  for (Node *n = list->first; n != nullptr; n = n->next) {
    // All three record kinds start with their name.
    const char *own = *static_cast<char *const *>(n->data);
    if (std::strcmp(own, name) == 0) return n;
  }
  return nullptr;
}

// Fills the reserved slots of the operations table, so that they hold a callable function rather
// than null.
void no_operation() {}

}  // namespace

// Bytes per element for a type code; 0 marks a code without a size, which copy_elements reports as
// a failure.
std::size_t registry_element_size(int32_t elementType) {
  switch (elementType) {
    case 1:
    case 2: return 1;
    case 3:
    case 4: return 2;
    case 5:
    case 6:
    case 7:
    case 8:
    case 9: return 4;
    case 10: return 8;
    default: return 0;
  }
}

// ---- lists ----

Node *registry_list_append(List *list, void *data) {
  // The node arrives zeroed, so next is already null, as the last node's must be.
  auto *node = static_cast<Node *>(engine_alloc(sizeof(Node)));
  if (node == nullptr) return nullptr;
  node->data = data;
  node->prev = list->last;
  if (list->last != nullptr)
    list->last->next = node;
  else
    list->first = node;
  list->last = node;
  return node;
}

// The node at must belong to this list. If it was the first, the new node becomes the head; last
// never changes, because something always follows the new node.
Node *registry_list_insert_before(List *list, Node *at, void *data) {
  auto *node = static_cast<Node *>(engine_alloc(sizeof(Node)));
  if (node == nullptr) return nullptr;
  node->data = data;
  node->next = at;
  node->prev = at->prev;
  if (at->prev != nullptr)
    at->prev->next = node;
  else
    list->first = node;
  at->prev = node;
  return node;
}

// Frees the node but not the data it points to, which the caller still has to release or keep. The
// node must be in this list: a missing neighbour is taken to mean an end of it, and first or last
// is rewritten.
void registry_list_remove(List *list, Node *node) {
  if (node->prev != nullptr)
    node->prev->next = node->next;
  else
    list->first = node->next;
  if (node->next != nullptr)
    node->next->prev = node->prev;
  else
    list->last = node->prev;
  engine_free(node);
}

// Compares data pointers, not contents. Besides searching, this serves the destroy functions as a
// membership test and tolerates a null list.
Node *registry_list_find(const List *list, const void *data) {
  if (list == nullptr) return nullptr;
  Node *n = list->first;
  while (n != nullptr && n->data != data) n = n->next;
  return n;
}

// ---- registry ----

Registry *registry_create() {
  auto *registry = static_cast<Registry *>(engine_alloc(sizeof(Registry)));
  if (registry == nullptr) return nullptr;
  registry->lists = static_cast<RegistryLists *>(engine_alloc(sizeof(RegistryLists)));
  // From here on a failure can go to registry_destroy, because the parts not yet allocated are
  // null and it skips them.
  if (registry->lists == nullptr) {
    registry_destroy(registry);
    return nullptr;
  }
  RegistryLists *lists = registry->lists;
  if ((lists->hooks = static_cast<List *>(engine_alloc(sizeof(List)))) == nullptr ||
      (lists->callbacks = static_cast<List *>(engine_alloc(sizeof(List)))) == nullptr ||
      (lists->values = static_cast<List *>(engine_alloc(sizeof(List)))) == nullptr) {
    registry_destroy(registry);
    return nullptr;
  }
  auto *ops = static_cast<RegistryOps *>(engine_alloc(sizeof(RegistryOps)));
  if (ops == nullptr) {
    registry_destroy(registry);
    return nullptr;
  }
  // The table points at the same functions that can be called directly, so both routes act on the
  // same lists.
  ops->hookDestroy = hook_destroy;
  ops->hookCreate = hook_create;
  ops->hookFire = hook_fire;
  ops->hookDisable = hook_disable;
  ops->hookEnable = hook_enable;
  ops->hookFind = hook_find;
  ops->reserved6 = no_operation;
  ops->callbackDestroy = callback_destroy;
  ops->callbackCreate = callback_create;
  ops->callbackFind = callback_find;
  ops->callbackDisable = callback_disable;
  ops->callbackEnable = callback_enable;
  ops->callbackAttach = callback_attach;
  ops->callbackDetach = callback_detach;
  ops->callbackGetFunction = callback_get_function;
  ops->callbackSetFunction = callback_set_function;
  ops->callbackGetData = callback_get_data;
  ops->callbackSetData = callback_set_data;
  ops->reserved18 = no_operation;
  ops->valueDestroy = value_destroy;
  ops->valuePublishArray = value_publish_array;
  ops->valuePublishArrayReadonly = value_publish_array_readonly;
  ops->valuePublishSingle = value_publish_single;
  ops->valuePublishBytes = value_publish_bytes;
  ops->valuePublishPointer = value_publish_pointer;
  ops->valuePublishConstant = value_publish_constant;
  ops->valueFind = value_find;
  ops->valueRead = value_read;
  ops->valueWrite = value_write;
  ops->reserved29 = no_operation;
  registry->ops = ops;
  return registry;
}

// Also takes a half-built registry from registry_create, hence the null test on each list. Node
// handles into the registry are dangling afterwards.
void registry_destroy(Registry *registry) {
  if (registry == nullptr) return;
  RegistryLists *lists = registry->lists;
  if (lists != nullptr) {
    // Hooks first: that detaches every link, so callbacks are released with empty link lists.
    if (lists->hooks != nullptr && lists->callbacks != nullptr) {
      while (lists->hooks->first != nullptr) hook_destroy(lists, lists->hooks->first);
    }
    if (lists->callbacks != nullptr) {
      while (lists->callbacks->first != nullptr) callback_destroy(lists, lists->callbacks->first);
    }
    if (lists->values != nullptr) {
      while (lists->values->first != nullptr) value_destroy(lists, lists->values->first);
    }
    engine_free(lists->hooks);
    engine_free(lists->callbacks);
    engine_free(lists->values);
    engine_free(lists);
  }
  engine_free(registry->ops);
  engine_free(registry);
}

// ---- hooks ----

Node *hook_create(RegistryLists *lists, const char *name) {
  if (lists == nullptr || lists->hooks == nullptr || name == nullptr) return nullptr;
  auto *hook = static_cast<HookRecord *>(engine_alloc(sizeof(HookRecord)));
  if (hook == nullptr) return nullptr;
  // A new hook can fire at once, without a call to hook_enable.
  hook->enabled = 1;
  Node *node = registry_list_append(lists->hooks, hook);
  if (node == nullptr) {
    engine_free(hook);
    return nullptr;
  }
  hook->name = copy_name(name);
  if (hook->name != nullptr) hook->links = static_cast<List *>(engine_alloc(sizeof(List)));
  // Covers both failures: a null name or link list is harmless to engine_free, so one cleanup
  // serves whichever of the two allocations failed.
  if (hook->name == nullptr || hook->links == nullptr) {
    registry_list_remove(lists->hooks, node);
    engine_free(hook->name);
    engine_free(hook);
    return nullptr;
  }
  return node;
}

// Returns 0 even when nothing was destroyed, as for a null node or one from another registry, so
// the status does not tell whether the hook is gone.
RegStatus hook_destroy(RegistryLists *lists, Node *hook) {
  HookRecord *record = hook_of(hook);
  if (lists == nullptr || lists->hooks == nullptr || record == nullptr) return 0;
  // Only a hook of this registry: anything else would leave a dangling node behind.
  if (registry_list_find(lists->hooks, record) != hook) return 0;
  // Each pass takes one link off the hook, by the normal detach or by hand, so the loop ends with
  // the list empty.
  while (record->links->first != nullptr) {
    auto *link = static_cast<LinkRecord *>(record->links->first->data);
    Node *callback = registry_list_find(lists->callbacks, link->callback);
    if (callback == nullptr || callback_detach(hook, callback) != 0) {
      // A link whose callback is not in this registry cannot be detached the normal way.
      Node *other = registry_list_find(link->callback->links, link);
      // The link leaves both lists before it is freed, or the callback would keep a node pointing
      // at released memory.
      if (other != nullptr) registry_list_remove(link->callback->links, other);
      registry_list_remove(record->links, record->links->first);
      engine_free(link);
    }
  }
  engine_free(record->links);
  registry_list_remove(lists->hooks, hook);
  engine_free(record->name);
  engine_free(record);
  return 0;
}

// Runs the attached callbacks synchronously, highest priority first. Status 1 means a null or
// disabled hook; 0 does not promise that any callback ran.
RegStatus hook_fire(Node *hook) {
  HookRecord *record = hook_of(hook);
  if (record == nullptr || record->enabled == 0) return 1;
  for (Node *n = record->links->first; n != nullptr;) {
    // Taken before the call, since a callback that detaches itself frees n.
    Node *next = n->next;
    CallbackRecord *callback = static_cast<LinkRecord *>(n->data)->callback;
    // A disabled callback, or one without a function, is passed over and the rest still run.
    if (callback->enabled != 0 && callback->function != nullptr) callback->function(callback->userData, hook);
    n = next;
  }
  return 0;
}

RegStatus hook_disable(Node *hook) {
  HookRecord *record = hook_of(hook);
  if (record == nullptr) return 1;
  // Only firing stops; the links stay, so enabling the hook again brings back the same callbacks
  // in the same order.
  record->enabled = 0;
  return 0;
}

RegStatus hook_enable(Node *hook) {
  HookRecord *record = hook_of(hook);
  if (record == nullptr) return 1;
  record->enabled = 1;
  return 0;
}

Node *hook_find(RegistryLists *lists, const char *name) {
  return lists != nullptr ? find_by_name(lists->hooks, name) : nullptr;
}

// ---- callbacks ----

Node *callback_create(RegistryLists *lists, const char *name, RegistryCallbackFn function, RegistryReleaseFn release,
                      RegistryUserData userData) {
  if (lists == nullptr || lists->callbacks == nullptr || name == nullptr) return nullptr;
  auto *callback = static_cast<CallbackRecord *>(engine_alloc(sizeof(CallbackRecord)));
  if (callback == nullptr) return nullptr;
  callback->enabled = 1;
  Node *node = registry_list_append(lists->callbacks, callback);
  if (node == nullptr) {
    engine_free(callback);
    return nullptr;
  }
  callback->name = copy_name(name);
  if (callback->name != nullptr) callback->links = static_cast<List *>(engine_alloc(sizeof(List)));
  // Same cleanup as in hook_create: unlink the node, then free whatever was allocated.
  if (callback->name == nullptr || callback->links == nullptr) {
    registry_list_remove(lists->callbacks, node);
    engine_free(callback->name);
    engine_free(callback);
    return nullptr;
  }
  // Stored only once nothing can fail any more: a failed creation never calls release, and the
  // user data stays the caller's. A null function is accepted and hook_fire skips it.
  callback->function = function;
  callback->release = release;
  callback->userData = userData;
  return node;
}

// Mirror of hook_destroy, with the release call added; it too returns 0 when there was nothing to
// destroy.
RegStatus callback_destroy(RegistryLists *lists, Node *callback) {
  CallbackRecord *record = callback_of(callback);
  if (lists == nullptr || lists->callbacks == nullptr || record == nullptr) return 0;
  if (registry_list_find(lists->callbacks, record) != callback) return 0;
  while (record->links->first != nullptr) {
    auto *link = static_cast<LinkRecord *>(record->links->first->data);
    Node *hook = registry_list_find(lists->hooks, link->hook);
    // When the hook is not in this registry, the link is taken out of both link lists by hand and
    // freed once.
    if (hook == nullptr || callback_detach(hook, callback) != 0) {
      Node *other = registry_list_find(link->hook->links, link);
      if (other != nullptr) registry_list_remove(link->hook->links, other);
      registry_list_remove(record->links, record->links->first);
      engine_free(link);
    }
  }
  engine_free(record->links);
  // Null links mark a callback on its way out: callback_attach and callback_detach refuse it, so
  // the release function cannot give it a link that nobody would free.
  record->links = nullptr;
  // Runs while the node is still listed and the name still exists, so the release function can use
  // its handle. Both are freed right after it returns.
  if (record->release != nullptr) record->release(record->userData, callback);
  registry_list_remove(lists->callbacks, callback);
  engine_free(record->name);
  engine_free(record);
  return 0;
}

Node *callback_find(RegistryLists *lists, const char *name) {
  return lists != nullptr ? find_by_name(lists->callbacks, name) : nullptr;
}

RegStatus callback_disable(Node *callback) {
  CallbackRecord *record = callback_of(callback);
  if (record == nullptr) return 1;
  // The flag belongs to the callback, not to a link, so this silences it on all the hooks it is
  // attached to.
  record->enabled = 0;
  return 0;
}

RegStatus callback_enable(Node *callback) {
  CallbackRecord *record = callback_of(callback);
  if (record == nullptr) return 1;
  record->enabled = 1;
  return 0;
}

// Attaching the same pair twice is not refused: it makes two links, and the function then runs
// twice per firing.
RegStatus callback_attach(Node *hook, Node *callback, uint16_t priority) {
  HookRecord *h = hook_of(hook);
  CallbackRecord *c = callback_of(callback);
  // A callback being destroyed (links already gone) takes no new link.
  if (h == nullptr || c == nullptr || c->links == nullptr) return 1;
  auto *link = static_cast<LinkRecord *>(engine_alloc(sizeof(LinkRecord)));
  if (link == nullptr) return 1;
  link->priority = priority;
  link->callback = c;
  link->hook = h;
  // One link record goes into both lists, so that either side can be destroyed first and still
  // find the other.
  Node *inCallback = insert_by_priority(c->links, link);
  if (inCallback == nullptr) {
    engine_free(link);
    return 1;
  }
  if (insert_by_priority(h->links, link) == nullptr) {
    // Takes back the half that succeeded, so a link is never left in the callback's list alone.
    registry_list_remove(c->links, inCallback);
    engine_free(link);
    return 1;
  }
  return 0;
}

// Removes one link per call, the one of highest priority: for a pair attached at 9 and at 2, the
// first call leaves the 2. Status 1 means the pair was not attached or a handle was unusable.
RegStatus callback_detach(Node *hook, Node *callback) {
  HookRecord *h = hook_of(hook);
  CallbackRecord *c = callback_of(callback);
  if (h == nullptr || c == nullptr || c->links == nullptr) return 1;
  Node *n = c->links->first;
  while (n != nullptr && static_cast<LinkRecord *>(n->data)->hook != h) n = n->next;
  if (n == nullptr) return 1;
  auto *link = static_cast<LinkRecord *>(n->data);
  registry_list_remove(c->links, n);
  // Searched by the link's address rather than by callback, so that with several links between the
  // pair both lists lose the same one.
  Node *inHook = registry_list_find(h->links, link);
  if (inHook != nullptr) registry_list_remove(h->links, inHook);
  engine_free(link);
  return 0;
}

RegistryCallbackFn callback_get_function(Node *callback) {
  CallbackRecord *record = callback_of(callback);
  // Null stands both for a null node and for a callback that has no function.
  return record != nullptr ? record->function : nullptr;
}

RegStatus callback_set_function(Node *callback, RegistryCallbackFn function) {
  CallbackRecord *record = callback_of(callback);
  if (record == nullptr) return 1;
  // The links are untouched, so the new function takes over at the old priorities. Null makes
  // hook_fire skip the callback.
  record->function = function;
  return 0;
}

RegistryUserData callback_get_data(Node *callback) {
  CallbackRecord *record = callback_of(callback);
  // The 0 for a null node cannot be told from a stored 0.
  return record != nullptr ? record->userData : 0;
}

RegStatus callback_set_data(Node *callback, RegistryUserData userData) {
  CallbackRecord *record = callback_of(callback);
  if (record == nullptr) return 1;
  // The old data is overwritten without a call to release, which will see only the data present at
  // destruction.
  record->userData = userData;
  return 0;
}

// ---- values ----

RegStatus value_destroy(RegistryLists *lists, Node *value) {
  ValueRecord *record = value_of(value);
  if (lists == nullptr || lists->values == nullptr || record == nullptr) return 0;
  // The membership test comes before any change, so a node of another registry is left as it was.
  if (registry_list_find(lists->values, record) != value) return 0;
  registry_list_remove(lists->values, value);
  // Frees the name and the record only; the published memory remains the publisher's.
  engine_free(record->name);
  engine_free(record);
  return 0;
}

Node *value_publish_array(RegistryLists *lists, void *data, int32_t elementType, int32_t count, const char *name) {
  return publish(lists, data, elementType, count, REG_KIND_ARRAY, name);
}

// Reads like an ordinary array; the kind matters only to value_write, which refuses it.
Node *value_publish_array_readonly(RegistryLists *lists, void *data, int32_t elementType, int32_t count,
                                   const char *name) {
  return publish(lists, data, elementType, count, REG_KIND_ARRAY_READONLY, name);
}

// The count is stored as 0 because reading and writing a single value pass a count of 1
// themselves.
Node *value_publish_single(RegistryLists *lists, void *data, int32_t elementType, const char *name) {
  return publish(lists, data, elementType, 0, REG_KIND_SINGLE, name);
}

// Here count is a number of bytes and there is no element type, so reads and writes copy it
// directly without looking up an element size.
Node *value_publish_bytes(RegistryLists *lists, void *data, int32_t byteCount, const char *name) {
  return publish(lists, data, REG_ELEM_NONE, byteCount, REG_KIND_BYTES, name);
}

// Publishes the address itself: value_read hands out the pointer, not what it points to, and does
// not consult the element type.
Node *value_publish_pointer(RegistryLists *lists, void *pointer, const char *name) {
  return publish(lists, pointer, REG_ELEM_FLOAT32, 0, REG_KIND_POINTER, name);
}

// The step through uint16_t keeps the sign from spreading over the wider word: -2 is stored as
// 0xFFFE, and value_read copies out those two bytes, which are -2 again as an int16_t.
Node *value_publish_constant(RegistryLists *lists, int16_t value, const char *name) {
  // The constant travels inside the data word itself.
  void *inline_value = reinterpret_cast<void *>(static_cast<std::uintptr_t>(static_cast<uint16_t>(value)));
  return publish(lists, inline_value, REG_ELEM_INT16, 0, REG_KIND_CONSTANT, name);
}

Node *value_find(RegistryLists *lists, const char *name) {
  return lists != nullptr ? find_by_name(lists->values, name) : nullptr;
}

// No size is passed, so the destination must have room for the whole value: an array of 10
// elements with type code 3 writes 20 bytes.
RegStatus value_read(Node *value, void *destination) {
  ValueRecord *record = value_of(value);
  if (record == nullptr || destination == nullptr) return 1;
  switch (record->kind) {
    case REG_KIND_SINGLE: return copy_elements(destination, record->data, record->elementType, 1);
    // Copies the data word itself, so the destination must hold a pointer.
    case REG_KIND_POINTER: std::memcpy(destination, &record->data, sizeof(void *)); return 0;
    case REG_KIND_CONSTANT: {
      const auto v = static_cast<uint16_t>(reinterpret_cast<std::uintptr_t>(record->data));
      std::memcpy(destination, &v, sizeof v);
      return 0;
    }
    case REG_KIND_ARRAY:
    case REG_KIND_ARRAY_READONLY: return copy_elements(destination, record->data, record->elementType, record->count);
    case REG_KIND_BYTES:
      // The test keeps a negative count from turning into a huge size; such a value, like an empty
      // one, reads as success with nothing copied.
      if (record->count > 0) std::memcpy(destination, record->data, static_cast<std::size_t>(record->count));
      return 0;
    // An unknown kind also returns 0, with the destination untouched.
    default: return 0;
  }
}

// Writes straight into the published memory, so the publisher sees the change at once. The source
// must supply as many bytes as value_read would deliver.
RegStatus value_write(Node *value, const void *source) {
  ValueRecord *record = value_of(value);
  if (record == nullptr || source == nullptr) return 1;
  switch (record->kind) {
    case REG_KIND_SINGLE: return copy_elements(record->data, source, record->elementType, 1);
    case REG_KIND_ARRAY: return copy_elements(record->data, source, record->elementType, record->count);
    case REG_KIND_BYTES:
      if (record->count > 0) std::memcpy(record->data, source, static_cast<std::size_t>(record->count));
      return 0;
    // A pointer or constant is held in the record's data word, with no published memory to write
    // into; the read-only array is refused by its kind.
    case REG_KIND_POINTER:
    case REG_KIND_CONSTANT:
    case REG_KIND_ARRAY_READONLY: return 1;
    default: return 0;
  }
}

}  // namespace qkd
