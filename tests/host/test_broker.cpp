// The host stand-in's broker and allocator, driven directly through the C interface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host_api.h"

namespace {

// Drives provider registration and the allocator from outside: entries go in through the C calls,
// and the kesta functions read back what was stored. Both keep state for the whole process, so
// each broker test unregisters what it registered, and the counting test measures live blocks
// against a starting value. This function is there for its address, which a test registers and
// compares without calling it.
ZulWord KESTA_CALL query_nothing(int32_t) { return 0; }

// Packs the name's address into an integer field of the C struct. No text is copied here, so the
// string has to live until the register call has read it.
ZulEntry entry(ZulWord kind, const char *name, ZulWord value, ZulWord subtype) {
  return ZulEntry{kind, reinterpret_cast<ZulWord>(name), value, subtype};
}

TEST(Broker, RegistrationCopiesTheEntriesAndTheirNames) {
  const ZulProvider p = ZUL_alloc_provider_handle(0);
  {
    // Everything the caller passes is temporary and overwritten after the call.
    char iface[] = "ORV codec";
    char attr[] = "Name";
    char fn[] = "PROVIDER_query_attribute";
    ZulEntry entries[2] = {entry(ZUL_FUNCTION, fn, reinterpret_cast<ZulWord>(&query_nothing), ZUL_SUBTYPE_FUNCTION),
                           entry(ZUL_ATTRIBUTE, attr, -100, ZUL_SUBTYPE_TEXT)};
    EXPECT_EQ(ZUL_register_interface(p, iface, 2, entries), 1);
    // Filling the entries with 0xEE ruins their name pointers as well as their values, so storage
    // that still referred to this array could not give the results expected below.
    std::memset(entries, 0xEE, sizeof entries);
    // The minus one spares the terminator: the buffer stays a valid string, and a kept pointer
    // would show as a wrong name instead of a read past the end.
    std::memset(iface, 'x', sizeof iface - 1);
    std::memset(attr, 'x', sizeof attr - 1);
    std::memset(fn, 'x', sizeof fn - 1);
  }
  const auto got = kesta::provider(p);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->interfaces.size(), 1u);
  EXPECT_EQ(got->interfaces[0].name, "ORV codec");
  ASSERT_EQ(got->interfaces[0].entries.size(), 2u);
  const kesta::Entry &e0 = got->interfaces[0].entries[0];
  const kesta::Entry &e1 = got->interfaces[0].entries[1];
  EXPECT_EQ(e0.kind, ZUL_FUNCTION);
  EXPECT_EQ(e0.name, "PROVIDER_query_attribute");
  EXPECT_EQ(e0.value, reinterpret_cast<ZulWord>(&query_nothing));
  EXPECT_EQ(e1.kind, ZUL_ATTRIBUTE);
  EXPECT_EQ(e1.name, "Name");
  EXPECT_EQ(e1.value, -100);
  EXPECT_EQ(e1.subtype, ZUL_SUBTYPE_TEXT);
  EXPECT_EQ(kesta::find_entry(p, "ORV codec", "Name")->value, -100);
  EXPECT_FALSE(kesta::find_entry(p, "ORV codec", "name"));
  // A null interface name drops everything under the handle, after which the provider is no longer
  // found.
  EXPECT_EQ(ZUL_unregister_interface(p, nullptr, 0, nullptr), 1);
  EXPECT_FALSE(kesta::provider(p));
}

TEST(Broker, HandlesInterfacesAndUnregistration) {
  const ZulProvider library = ZUL_provider_library_handle();
  EXPECT_NE(library, 0u);
  EXPECT_EQ(ZUL_provider_library_handle(), library);  // the program's own handle is stable
  const ZulProvider a = ZUL_alloc_provider_handle(0);
  const ZulProvider b = ZUL_alloc_provider_handle(0);
  EXPECT_NE(a, b);
  EXPECT_NE(a, library);

  const ZulEntry one[1] = {entry(ZUL_ATTRIBUTE, "x", 1, ZUL_SUBTYPE_INTEGER)};
  const ZulEntry two[2] = {entry(ZUL_ATTRIBUTE, "y", 2, ZUL_SUBTYPE_INTEGER),
                           entry(ZUL_ATTRIBUTE, "z", 3, ZUL_SUBTYPE_INTEGER)};
  EXPECT_EQ(ZUL_register_interface(a, "first", 1, one), 1);
  EXPECT_EQ(ZUL_register_interface(a, "second", 1, one), 1);
  EXPECT_EQ(ZUL_register_interface(a, "first", 2, two), 1);  // replaces, keeps its place
  EXPECT_EQ(ZUL_register_interface(b, "first", 1, one), 1);
  auto pa = kesta::provider(a);
  ASSERT_EQ(pa->interfaces.size(), 2u);
  EXPECT_EQ(pa->interfaces[0].name, "first");
  // Two entries, not three: registering a name again swaps the whole entry list instead of merging
  // it.
  EXPECT_EQ(pa->interfaces[0].entries.size(), 2u);

  // Refusals: unknown handle, no name, negative count, entries missing, an entry without a name.
  const ZulEntry unnamed[1] = {ZulEntry{ZUL_ATTRIBUTE, 0, 1, 2}};
  EXPECT_EQ(ZUL_register_interface(0, "first", 1, one), 0);
  EXPECT_EQ(ZUL_register_interface(0x7fffffffu, "first", 1, one), 0);
  EXPECT_EQ(ZUL_register_interface(a, nullptr, 1, one), 0);
  EXPECT_EQ(ZUL_register_interface(a, "third", -1, one), 0);
  EXPECT_EQ(ZUL_register_interface(a, "third", 1, nullptr), 0);
  EXPECT_EQ(ZUL_register_interface(a, "third", 1, unnamed), 0);
  // Still the two interfaces from above, so a refused call stores nothing, not even an empty
  // "third".
  EXPECT_EQ(kesta::provider(a)->interfaces.size(), 2u);

  EXPECT_EQ(ZUL_unregister_interface(a, "second", 0, nullptr), 1);
  EXPECT_EQ(ZUL_unregister_interface(a, "second", 0, nullptr), 0);
  EXPECT_EQ(kesta::provider(a)->interfaces.size(), 1u);
  EXPECT_EQ(ZUL_unregister_interface(a, nullptr, 0, nullptr), 1);
  EXPECT_FALSE(kesta::provider(a));
  EXPECT_TRUE(kesta::provider(b));  // the other provider stays
  EXPECT_EQ(ZUL_unregister_interface(b, nullptr, 0, nullptr), 1);
  EXPECT_EQ(ZUL_unregister_interface(b, nullptr, 0, nullptr), 0);
}

TEST(Allocator, FailsTheNthAllocationAndCountsLiveBlocks) {
  const long live = kesta::mem_live();
  // The count starts here and includes zero-size requests: a is 1, b is 2, c is 3 and gets null, d
  // is 4 and succeeds.
  kesta::mem_fail_at(3);
  void *a = QEM_mem_alloc_lock(16);
  void *b = QEM_mem_alloc_lock(0);
  void *c = QEM_mem_alloc_lock(16);
  void *d = QEM_mem_alloc_lock(16);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);  // one failure only
  // Three of the four calls gave a block; the zero-size one counts, the refused one must not.
  EXPECT_EQ(kesta::mem_live(), live + 3);
  QEM_mem_free_lock(a);
  QEM_mem_free_lock(b);
  QEM_mem_free_lock(d);
  QEM_mem_free_lock(nullptr);
  EXPECT_EQ(kesta::mem_live(), live);

  kesta::mem_fail_at(1);
  kesta::mem_fail_at(0);  // cancelled
  void *e = QEM_mem_alloc_lock(8);
  EXPECT_NE(e, nullptr);
  QEM_mem_free_lock(e);
}

TEST(Allocator, BlocksAreNotCleared) {
  // Callers must clear what they need; the stand-in makes forgetting visible.
  auto *p = static_cast<unsigned char *>(QEM_mem_alloc_lock(32));
  ASSERT_NE(p, nullptr);
  // Stays true only if all 32 bytes are zero, so a single nonzero byte is enough to pass.
  bool allZero = true;
  for (int i = 0; i < 32; ++i) allZero = allZero && p[i] == 0;
  EXPECT_FALSE(allZero);
  QEM_mem_free_lock(p);
}

}  // namespace
