/*
 * Exercises the registry of hooks, callbacks and values through its functions and its operation
 * table, using callbacks that write to a log. In the fixture tests, SetUp creates a registry and
 * TearDown destroys it, while the log and tags outlive both the test body and the destruction. The
 * live allocation count is taken before creation and compared after destruction, so a leaked block
 * fails the test that caused it. The later tests manage the registry by hand, because they look at
 * what destruction logs, at the table's layout, or at what remains after a forced allocation
 * failure.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/registry.h"
#include "core/value_names.h"

using namespace qkd;

namespace {

// Every call and release is logged as text so that order and counts show at once.
struct Log {
  // Kept in order of occurrence. Tests clear it between phases so that a comparison covers just
  // the latest phase.
  std::vector<std::string> events;
};

// The address of a Tag travels through the registry as integer user data, so a Tag must neither
// move nor die while its callback exists.
struct Tag {
  Log *log;
  const char *name;
};

// The result 7 is deliberately nonzero: tests using this callback still expect 0 from hook_fire,
// so a callback's result must not become the hook's status.
int32_t record_call(RegistryUserData data, Node *) {
  const Tag *tag = reinterpret_cast<const Tag *>(data);
  tag->log->events.push_back(std::string("call ") + tag->name);
  return 7;
}

// Still reads the tag and its log, so both must be alive when a callback or the whole registry is
// destroyed.
void record_release(RegistryUserData data, Node *) {
  const Tag *tag = reinterpret_cast<const Tag *>(data);
  tag->log->events.push_back(std::string("release ") + tag->name);
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before registry_create so that the registry's own blocks count in the balance as well.
    liveBefore = engine_alloc_live();
    registry = registry_create();
    // A fatal failure here leaves SetUp before the null pointer is dereferenced. GoogleTest then
    // skips the test body but still runs TearDown, which passes null to registry_destroy.
    ASSERT_NE(registry, nullptr);
    lists = registry->lists;
  }
  void TearDown() override {
    // Zero disarms the injected allocation failure, so an armed one cannot carry over into the
    // next test.
    engine_alloc_fail_at(0);
    registry_destroy(registry);
    // Meaningful only after registry_destroy, when the count must be back at its starting value.
    EXPECT_EQ(engine_alloc_live(), liveBefore);
  }
  // Names the callback after its tag and passes the tag's address as user data, so the log text
  // and the registered name agree. The node is not yet attached to a hook.
  Node *callback(Tag &tag) {
    return callback_create(lists, tag.name, record_call, record_release, reinterpret_cast<RegistryUserData>(&tag));
  }

  long liveBefore = 0;
  Registry *registry = nullptr;
  RegistryLists *lists = nullptr;
  // A fixture member rather than a local of the test, because releases during TearDown still
  // append to it.
  Log log;
  // Callback user data must outlive the registry, which TearDown destroys.
  Tag a{&log, "A"}, b{&log, "B"}, c{&log, "C"}, d{&log, "D"}, e{&log, "E"};
};

TEST_F(RegistryTest, CallbacksRunInDescendingPriorityThenAttachOrder) {
  Node *hook = hook_create(lists, "post quan");
  ASSERT_NE(hook, nullptr);
  ASSERT_EQ(callback_attach(hook, callback(a), 5), 0);
  ASSERT_EQ(callback_attach(hook, callback(b), 9), 0);
  ASSERT_EQ(callback_attach(hook, callback(c), 5), 0);
  // Priorities compare as 16-bit unsigned: 0xFFFF is the highest, 0 the lowest.
  ASSERT_EQ(callback_attach(hook, callback(d), 0xFFFF), 0);
  ASSERT_EQ(callback_attach(hook, callback(e), 0), 0);
  EXPECT_EQ(hook_fire(hook), 0);
  // D has 0xFFFF, B has 9, A and C share 5, and E has 0. A comes before C because it was attached
  // first. Were priorities compared as signed 16-bit numbers, 0xFFFF would be -1 and D would run
  // last, after E.
  EXPECT_EQ(log.events, (std::vector<std::string>{"call D", "call B", "call A", "call C", "call E"}));
}

TEST_F(RegistryTest, DisabledHookAndDisabledCallback) {
  Node *hook = hook_create(lists, "pre decode");
  Node *ca = callback(a);
  Node *cb = callback(b);
  callback_attach(hook, ca, 1);
  callback_attach(hook, cb, 1);

  EXPECT_EQ(hook_disable(hook), 0);
  // Status 1 tells the caller that the hook did not run; the empty log confirms that neither
  // callback was reached.
  EXPECT_EQ(hook_fire(hook), 1);
  EXPECT_TRUE(log.events.empty());

  EXPECT_EQ(hook_enable(hook), 0);
  EXPECT_EQ(callback_disable(ca), 0);
  // Disabling a callback skips that callback alone: the hook still succeeds and B still runs.
  EXPECT_EQ(hook_fire(hook), 0);
  EXPECT_EQ(log.events, (std::vector<std::string>{"call B"}));

  EXPECT_EQ(callback_enable(ca), 0);
  log.events.clear();
  hook_fire(hook);
  // A is back in front of B without a new attach, so disabling must keep the link and its
  // position.
  EXPECT_EQ(log.events, (std::vector<std::string>{"call A", "call B"}));
}

TEST_F(RegistryTest, AnEmptyHookFiresNothingAndSucceeds) {
  Node *hook = hook_create(lists, "post decode");
  // Having nothing to call counts as success, unlike a disabled hook, which returns 1.
  EXPECT_EQ(hook_fire(hook), 0);
}

TEST_F(RegistryTest, FindIsExactCaseSensitiveAndReturnsTheFirstOfEqualNames) {
  // This local is gone by the time TearDown destroys the registry, so destruction must not touch
  // published storage.
  int16_t x = 0;
  Node *rate = value_publish_constant(lists, 8000, "rate");
  // A duplicate name is accepted and gets its own node; lookup then has to settle on the earlier
  // one.
  Node *second = value_publish_single(lists, &x, REG_ELEM_INT16, "rate");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(value_find(lists, kValueRate), rate);
  EXPECT_EQ(value_find(lists, "Rate"), nullptr);
  // A comparison limited to the length of the sought text would wrongly match "rate" here.
  EXPECT_EQ(value_find(lists, "rat"), nullptr);

  Node *h1 = hook_create(lists, "post quan");
  Node *h2 = hook_create(lists, "post quan");
  EXPECT_NE(h1, h2);
  EXPECT_EQ(hook_find(lists, kHookPostQuan), h1);
  EXPECT_EQ(hook_find(lists, "POST QUAN"), nullptr);

  // Null function, null release and zero data are all valid. TearDown destroys this node, so
  // destruction must cope with a missing release function.
  Node *cb = callback_create(lists, "cb", nullptr, nullptr, 0);
  EXPECT_EQ(callback_find(lists, "cb"), cb);
  EXPECT_EQ(callback_find(lists, "CB"), nullptr);
}

TEST_F(RegistryTest, NamesAreCopies) {
  char name[] = "pitch";
  float pitch = 40.0f;
  value_publish_single(lists, &pitch, REG_ELEM_FLOAT32, name);
  // The caller's buffer now reads "xitch". Had the registry kept the pointer instead of the text,
  // the lookup of the pitch value would fail.
  name[0] = 'x';
  EXPECT_NE(value_find(lists, kValuePitch), nullptr);
}

TEST_F(RegistryTest, ConstantReadsInlineValueAndRefusesWrites) {
  Node *rate = value_publish_constant(lists, 8000, "rate");
  uint16_t out = 0;
  EXPECT_EQ(value_read(rate, &out), 0);
  EXPECT_EQ(out, 8000);
  const uint16_t other = 11025;
  // The refusal is checked twice: by status 1 here and by reading again, since a write could
  // report failure and still change the value.
  EXPECT_EQ(value_write(rate, &other), 1);
  value_read(rate, &out);
  EXPECT_EQ(out, 8000);
  auto *record = static_cast<ValueRecord *>(rate->data);
  EXPECT_EQ(record->kind, REG_KIND_CONSTANT);
  EXPECT_EQ(record->elementType, REG_ELEM_INT16);
}

TEST_F(RegistryTest, ArraysReadAndWriteThePublishersStorage) {
  std::array<float, 90> amplitudes{};
  for (int i = 0; i < 90; ++i) amplitudes[i] = 0.5f * i;
  Node *node = value_publish_array(lists, amplitudes.data(), REG_ELEM_FLOAT32, 90, "amplitudes");
  // One element longer than the published array; the extra -1 is a guard that a read of 90
  // elements must leave alone.
  std::array<float, 91> out{};
  out[90] = -1.0f;
  EXPECT_EQ(value_read(node, out.data()), 0);
  // Exact comparison is valid because multiples of 0.5 up to 44.5 have exact float representations
  // and the read just copies them.
  for (int i = 0; i < 90; ++i) EXPECT_EQ(out[i], 0.5f * i);
  EXPECT_EQ(out[90], -1.0f);  // exactly count elements

  std::array<float, 90> fresh{};
  fresh.fill(3.0f);
  EXPECT_EQ(value_write(node, fresh.data()), 0);
  // The write has to land in the publisher's own array, so the registry works on the address given
  // and keeps no second copy of the elements.
  EXPECT_EQ(amplitudes, fresh);

  std::array<int16_t, 3> ro{1, 2, 3};
  Node *readonly = value_publish_array_readonly(lists, ro.data(), REG_ELEM_INT16, 3, "ro");
  std::array<int16_t, 3> got{};
  EXPECT_EQ(value_read(readonly, got.data()), 0);
  EXPECT_EQ(got, ro);
  const std::array<int16_t, 3> zeros{};
  // Read-only binds users of the registry; the publisher's array is an ordinary one and must still
  // hold 1, 2, 3 after the refused write.
  EXPECT_EQ(value_write(readonly, zeros.data()), 1);
  EXPECT_EQ(ro, (std::array<int16_t, 3>{1, 2, 3}));
}

TEST_F(RegistryTest, SingleBytesAndPointerKinds) {
  float pv = 0.25f;
  Node *single = value_publish_single(lists, &pv, REG_ELEM_FLOAT32, "pv");
  // A single value is recorded with count 0, yet reads and writes move one element. Code that
  // loops over count would move nothing.
  EXPECT_EQ(static_cast<ValueRecord *>(single->data)->count, 0);
  float got = 0;
  EXPECT_EQ(value_read(single, &got), 0);
  EXPECT_EQ(got, 0.25f);
  const float one = 1.0f;
  EXPECT_EQ(value_write(single, &one), 0);
  EXPECT_EQ(pv, 1.0f);

  uint8_t flag = 1;
  Node *flagNode = value_publish_single(lists, &flag, REG_ELEM_FLAG8, "write flag");
  // The second byte is a guard: a flag is one byte wide, so a read that copied a wider element
  // would overwrite 0xEE.
  std::array<uint8_t, 2> flagOut{0, 0xEE};
  value_read(flagNode, flagOut.data());
  EXPECT_EQ(flagOut, (std::array<uint8_t, 2>{1, 0xEE}));

  std::array<unsigned char, 5> block{1, 2, 3, 4, 5};
  Node *bytes = value_publish_bytes(lists, block.data(), 5, "block");
  // A byte block has no element type; its size comes from the count of 5 given at publishing.
  EXPECT_EQ(static_cast<ValueRecord *>(bytes->data)->elementType, REG_ELEM_NONE);
  std::array<unsigned char, 5> blockOut{};
  EXPECT_EQ(value_read(bytes, blockOut.data()), 0);
  EXPECT_EQ(blockOut, block);
  const std::array<unsigned char, 5> nines{9, 9, 9, 9, 9};
  EXPECT_EQ(value_write(bytes, nines.data()), 0);
  EXPECT_EQ(block, nines);

  // A pointer value reads as a whole pointer, also where pointers are wider than 32 bits.
  Node *pointer = value_publish_pointer(lists, &pv, "params");
  // The element type recorded is float32, but what value_read copies out is the address itself, so
  // the destination must have room for a void pointer and not for a float.
  EXPECT_EQ(static_cast<ValueRecord *>(pointer->data)->elementType, REG_ELEM_FLOAT32);
  void *p = nullptr;
  EXPECT_EQ(value_read(pointer, &p), 0);
  EXPECT_EQ(p, &pv);
  void *other = &flag;
  // The published address cannot be replaced through the registry; the second read shows that it
  // still points at pv.
  EXPECT_EQ(value_write(pointer, &other), 1);
  value_read(pointer, &p);
  EXPECT_EQ(p, &pv);
}

TEST_F(RegistryTest, BadElementTypeFailsAndUnknownKindDoesNothing) {
  float x = 2.0f;
  // Publishing does not check the element type. Type 11 gets a node, and the error appears as
  // status 1 when the value is read or written.
  Node *bad = value_publish_single(lists, &x, 11, "bad");
  float out = 7.0f;
  EXPECT_EQ(value_read(bad, &out), 1);
  EXPECT_EQ(value_write(bad, &out), 1);
  EXPECT_EQ(x, 2.0f);
  Node *zero = value_publish_array(lists, &x, 0, 1, "zero type");
  EXPECT_EQ(value_read(zero, &out), 1);

  Node *odd = value_publish_single(lists, &x, REG_ELEM_FLOAT32, "odd");
  // Overwrites the kind in the record directly to reach a case that the publishing functions do
  // not produce here.
  static_cast<ValueRecord *>(odd->data)->kind = 6;
  out = 7.0f;
  // An unknown kind returns 0 although nothing is copied, unlike a bad element type, which returns
  // 1. Status 0 alone therefore does not prove that data moved.
  EXPECT_EQ(value_read(odd, &out), 0);
  EXPECT_EQ(value_write(odd, &out), 0);
  EXPECT_EQ(out, 7.0f);
  EXPECT_EQ(x, 2.0f);
}

TEST_F(RegistryTest, NodesWithoutRecordChangeNothing) {
  // Lives on the stack and belongs to no list, so the registry neither knows nor frees it.
  Node empty{nullptr, nullptr, nullptr};
  float f = 0;
  EXPECT_EQ(hook_fire(&empty), 1);
  EXPECT_EQ(hook_enable(&empty), 1);
  EXPECT_EQ(hook_disable(&empty), 1);
  EXPECT_EQ(callback_enable(&empty), 1);
  EXPECT_EQ(callback_disable(&empty), 1);
  EXPECT_EQ(callback_get_function(&empty), nullptr);
  EXPECT_EQ(callback_set_function(&empty, record_call), 1);
  // Zero is also a legitimate user data value, so this result cannot tell a missing record from a
  // callback created with data 0.
  EXPECT_EQ(callback_get_data(&empty), 0u);
  EXPECT_EQ(callback_set_data(&empty, 5), 1);
  EXPECT_EQ(value_read(&empty, &f), 1);
  EXPECT_EQ(value_write(&empty, &f), 1);
  Node *hook = hook_create(lists, "h");
  EXPECT_EQ(callback_attach(hook, &empty, 1), 1);
  EXPECT_EQ(callback_attach(&empty, hook, 1), 1);
  EXPECT_EQ(callback_detach(hook, &empty), 1);
  // The refused attach must leave the hook usable and its firing successful.
  EXPECT_EQ(hook_fire(hook), 0);
}

TEST_F(RegistryTest, GetAndSetFunctionAndData) {
  Node *hook = hook_create(lists, "h");
  Node *cb = callback_create(lists, "cb", nullptr, nullptr, 0);
  // Attached before it has a function. The later setters must take effect through this existing
  // link, so hook_fire has to read function and data from the callback at the time of the call.
  callback_attach(hook, cb, 3);
  EXPECT_EQ(hook_fire(hook), 0);  // no function: nothing to call
  EXPECT_EQ(callback_set_function(cb, record_call), 0);
  EXPECT_EQ(callback_get_function(cb), &record_call);
  EXPECT_EQ(callback_set_data(cb, reinterpret_cast<RegistryUserData>(&a)), 0);
  EXPECT_EQ(callback_get_data(cb), reinterpret_cast<RegistryUserData>(&a));
  hook_fire(hook);
  callback_set_data(cb, reinterpret_cast<RegistryUserData>(&b));
  hook_fire(hook);
  // Same callback and same link, yet two different tags: the data set between the two firings is
  // the data passed.
  EXPECT_EQ(log.events, (std::vector<std::string>{"call A", "call B"}));
}

TEST_F(RegistryTest, DetachRemovesOneLinkAndRefusesPairsNotAttached) {
  Node *h1 = hook_create(lists, "h1");
  Node *h2 = hook_create(lists, "h2");
  Node *cb = callback(a);
  EXPECT_EQ(callback_detach(h1, cb), 1);
  callback_attach(h1, cb, 1);
  // Attaching the same pair twice makes two separate links, each of which needs its own detach.
  callback_attach(h1, cb, 1);
  // The callback has links, but none to h2. A detach must match both the hook and the callback,
  // not just find some link.
  EXPECT_EQ(callback_detach(h2, cb), 1);
  EXPECT_EQ(callback_detach(h1, cb), 0);
  hook_fire(h1);
  // Two links minus one detach leaves one call. The next detach removes the last link, and the one
  // after that finds nothing and returns 1.
  EXPECT_EQ(log.events, (std::vector<std::string>{"call A"}));
  EXPECT_EQ(callback_detach(h1, cb), 0);
  EXPECT_EQ(callback_detach(h1, cb), 1);
  log.events.clear();
  hook_fire(h1);
  EXPECT_TRUE(log.events.empty());
}

TEST_F(RegistryTest, DestroyingACallbackOnTwoHooksLeavesBothAndReleasesOnce) {
  Node *h1 = hook_create(lists, "h1");
  Node *h2 = hook_create(lists, "h2");
  Node *ca = callback(a);
  Node *cb = callback(b);
  callback_attach(h1, ca, 2);
  callback_attach(h2, ca, 2);
  callback_attach(h1, cb, 1);
  // The priorities put A first on h1 (2 before 1) and last on h2 (3 before 2), so destroying A
  // takes a link from the front of one calling order and from the end of the other.
  callback_attach(h2, cb, 3);
  EXPECT_EQ(callback_destroy(lists, ca), 0);
  // Release happens inside callback_destroy and once per callback, although A had two links.
  EXPECT_EQ(log.events, (std::vector<std::string>{"release A"}));
  EXPECT_EQ(callback_find(lists, "A"), nullptr);
  log.events.clear();
  hook_fire(h1);
  hook_fire(h2);
  EXPECT_EQ(log.events, (std::vector<std::string>{"call B", "call B"}));
}

TEST_F(RegistryTest, DestroyingAHookDetachesItsCallbacksWithoutReleasingThem) {
  Node *h1 = hook_create(lists, "h1");
  Node *h2 = hook_create(lists, "h2");
  Node *ca = callback(a);
  callback_attach(h1, ca, 1);
  callback_attach(h2, ca, 1);
  EXPECT_EQ(hook_destroy(lists, h1), 0);
  EXPECT_EQ(hook_find(lists, "h1"), nullptr);
  // The callback outlives its hook, so its user data must not be released yet.
  EXPECT_TRUE(log.events.empty());
  // Equal ends mean at most one link is left on the callback's side; firing h2 below proves that
  // it is the right one and not none.
  EXPECT_EQ(static_cast<CallbackRecord *>(ca->data)->links->first,
            static_cast<CallbackRecord *>(ca->data)->links->last);
  hook_fire(h2);
  EXPECT_EQ(log.events, (std::vector<std::string>{"call A"}));
}

TEST(RegistryLifetime, DestroyReleasesEveryCallbackExactlyOnce) {
  const long liveBefore = engine_alloc_live();
  Log log;
  // Declared before the registry is created and still alive after it is destroyed, as the release
  // functions read them.
  Tag a{&log, "A"}, b{&log, "B"}, c{&log, "C"};
  Registry *r = registry_create();
  ASSERT_NE(r, nullptr);
  // Passes the registry itself instead of its lists, which exercises the other overload.
  Node *h1 = hook_create(r, "post encode");
  Node *h2 = hook_create(r, "post quan");
  Node *ca = callback_create(r->lists, "A", record_call, record_release, reinterpret_cast<RegistryUserData>(&a));
  Node *cb = callback_create(r->lists, "B", record_call, record_release, reinterpret_cast<RegistryUserData>(&b));
  // Attached to no hook, so its release must come from the list of callbacks and not from walking
  // the links.
  callback_create(r->lists, "C", record_call, record_release, reinterpret_cast<RegistryUserData>(&c));
  callback_attach(h1, ca, 1);
  callback_attach(h2, ca, 1);
  callback_attach(h2, cb, 4);
  // A second link of the same pair. A release tied to links would log "release B" twice.
  callback_attach(h2, cb, 4);
  float pitch = 0;
  value_publish_single(r, &pitch, REG_ELEM_FLOAT32, "pitch");
  registry_destroy(r);
  // Releases follow creation order here, not priority: B has priority 4 against A's 1 and still
  // comes second.
  EXPECT_EQ(log.events, (std::vector<std::string>{"release A", "release B", "release C"}));
  EXPECT_EQ(engine_alloc_live(), liveBefore);
  // Destroying a null registry must be harmless.
  registry_destroy(nullptr);
}

TEST(RegistryLifetime, OperationTableSlots) {
  Registry *r = registry_create();
  ASSERT_NE(r, nullptr);
  using Slot = void (*)();
  std::array<Slot, 30> slots;
  // Holds only if the table is 30 function pointers wide. Adding or removing an entry breaks the
  // build here, and the expected slots have to be adjusted with it.
  static_assert(sizeof slots == sizeof(RegistryOps));
  // Copying the bytes gives numbered access without reading the table through a pointer of another
  // type.
  std::memcpy(slots.data(), r->ops, sizeof slots);
  // Fixes the position of 27 operations. Overloaded functions need the inner static_cast to select
  // the version that takes lists, since their plain address would be ambiguous.
  const std::array<std::pair<int, Slot>, 27> expected{{
      {0, reinterpret_cast<Slot>(&hook_destroy)},
      {1, reinterpret_cast<Slot>(static_cast<Node *(*)(RegistryLists *, const char *)>(&hook_create))},
      {2, reinterpret_cast<Slot>(&hook_fire)},
      {3, reinterpret_cast<Slot>(&hook_disable)},
      {4, reinterpret_cast<Slot>(&hook_enable)},
      {5, reinterpret_cast<Slot>(static_cast<Node *(*)(RegistryLists *, const char *)>(&hook_find))},
      {7, reinterpret_cast<Slot>(&callback_destroy)},
      {8, reinterpret_cast<Slot>(&callback_create)},
      {9, reinterpret_cast<Slot>(&callback_find)},
      {10, reinterpret_cast<Slot>(&callback_disable)},
      {11, reinterpret_cast<Slot>(&callback_enable)},
      {12, reinterpret_cast<Slot>(&callback_attach)},
      {13, reinterpret_cast<Slot>(&callback_detach)},
      {14, reinterpret_cast<Slot>(&callback_get_function)},
      {15, reinterpret_cast<Slot>(&callback_set_function)},
      {16, reinterpret_cast<Slot>(&callback_get_data)},
      {17, reinterpret_cast<Slot>(&callback_set_data)},
      {19, reinterpret_cast<Slot>(&value_destroy)},
      {20, reinterpret_cast<Slot>(
               static_cast<Node *(*)(RegistryLists *, void *, int32_t, int32_t, const char *)>(&value_publish_array))},
      {21, reinterpret_cast<Slot>(static_cast<Node *(*)(RegistryLists *, void *, int32_t, int32_t, const char *)>(
               &value_publish_array_readonly))},
      {22, reinterpret_cast<Slot>(
               static_cast<Node *(*)(RegistryLists *, void *, int32_t, const char *)>(&value_publish_single))},
      {23, reinterpret_cast<Slot>(
               static_cast<Node *(*)(RegistryLists *, void *, int32_t, const char *)>(&value_publish_bytes))},
      {24,
       reinterpret_cast<Slot>(static_cast<Node *(*)(RegistryLists *, void *, const char *)>(&value_publish_pointer))},
      {25,
       reinterpret_cast<Slot>(static_cast<Node *(*)(RegistryLists *, int16_t, const char *)>(&value_publish_constant))},
      {26, reinterpret_cast<Slot>(static_cast<Node *(*)(RegistryLists *, const char *)>(&value_find))},
      {27, reinterpret_cast<Slot>(&value_read)},
      {28, reinterpret_cast<Slot>(&value_write)},
  }};
  for (const auto &[slot, fn] : expected) EXPECT_EQ(slots[slot], fn) << "slot " << slot;
  // The three remaining slots, which together with the 27 above account for the 30. They must hold
  // a callable function, not null.
  for (int slot : {6, 18, 29}) {
    ASSERT_NE(slots[slot], nullptr) << "slot " << slot;
    slots[slot]();  // a no-operation slot is safe to call
  }
  // Through the table, the operations are the same operations.
  Node *hook = r->ops->hookCreate(r->lists, "via table");
  EXPECT_EQ(r->ops->hookFind(r->lists, "via table"), hook);
  registry_destroy(r);
}

// Every allocation of a step, failed in turn: null result, nothing leaked, nothing left behind.
TEST(RegistryAllocation, CreateFailsCleanlyAtEveryAllocation) {
  const long liveBefore = engine_alloc_live();
  int failures = 0;
  // Fails the first allocation, then the second, and so on until creation succeeds. With six
  // allocations, n from 1 to 6 fails and n = 7 gets through and ends the loop.
  for (long n = 1;; ++n) {
    engine_alloc_fail_at(n);
    Registry *r = registry_create();
    // Disarmed at once, because in the successful round the failure has not been used up and could
    // hit a later allocation.
    engine_alloc_fail_at(0);
    if (r != nullptr) {
      registry_destroy(r);
      break;
    }
    ++failures;
    EXPECT_EQ(engine_alloc_live(), liveBefore) << "failing allocation " << n;
  }
  EXPECT_EQ(failures, 6);  // registry, lists record, three lists, operation table
  EXPECT_EQ(engine_alloc_live(), liveBefore);
}

TEST(RegistryAllocation, PublishCreateAndAttachFailCleanlyAtEveryAllocation) {
  Registry *r = registry_create();
  ASSERT_NE(r, nullptr);
  RegistryLists *lists = r->lists;
  // Shared storage for the publishing steps; the largest of them covers these 90 floats.
  float amplitudes[90] = {};
  Log log;
  Tag a{&log, "A"};
  Node *hook = hook_create(lists, "h");
  Node *cb = callback_create(lists, "A", record_call, record_release, reinterpret_cast<RegistryUserData>(&a));
  ASSERT_NE(hook, nullptr);
  ASSERT_NE(cb, nullptr);

  // The lambdas capture nothing, so they convert to plain function pointers. Whatever a step needs
  // arrives through the four parameters, and unused ones stay unnamed.
  struct Step {
    const char *what;
    bool (*run)(RegistryLists *, void *, Node *, Node *);  // true on success
  };
  const Step steps[] = {
      {"publish array",
       [](RegistryLists *l, void *d, Node *, Node *) {
         return value_publish_array(l, d, REG_ELEM_FLOAT32, 90, "amplitudes") != nullptr;
       }},
      {"publish readonly",
       [](RegistryLists *l, void *d, Node *, Node *) {
         return value_publish_array_readonly(l, d, REG_ELEM_FLOAT32, 90, "ro") != nullptr;
       }},
      {"publish single", [](RegistryLists *l, void *d, Node *,
                            Node *) { return value_publish_single(l, d, REG_ELEM_FLOAT32, "pitch") != nullptr; }},
      {"publish bytes",
       [](RegistryLists *l, void *d, Node *, Node *) { return value_publish_bytes(l, d, 8, "bytes") != nullptr; }},
      {"publish pointer",
       [](RegistryLists *l, void *d, Node *, Node *) { return value_publish_pointer(l, d, "ptr") != nullptr; }},
      {"publish constant",
       [](RegistryLists *l, void *, Node *, Node *) { return value_publish_constant(l, 8000, "rate") != nullptr; }},
      {"hook create", [](RegistryLists *l, void *, Node *, Node *) { return hook_create(l, "post quan") != nullptr; }},
      {"callback create", [](RegistryLists *l, void *, Node *,
                             Node *) { return callback_create(l, "cb", record_call, nullptr, 0) != nullptr; }},
      {"attach", [](RegistryLists *, void *, Node *h, Node *c) { return callback_attach(h, c, 1) == 0; }},
  };
  for (const Step &step : steps) {
    for (long n = 1;; ++n) {
      // Baselines are taken again in each round, because every finished step leaves its node or
      // link in the registry for the steps that follow.
      const long live = engine_alloc_live();
      // An unchanged last node shows that a failed call did not leave a node at the end of a list.
      const Node *lastValue = lists->values->last;
      const Node *lastHook = lists->hooks->last;
      const Node *lastCallback = lists->callbacks->last;
      engine_alloc_fail_at(n);
      const bool ok = step.run(lists, amplitudes, hook, cb);
      engine_alloc_fail_at(0);
      // Success means that n went past the number of allocations the step makes, so each of them
      // has been failed once.
      if (ok) break;
      EXPECT_EQ(engine_alloc_live(), live) << step.what << ", failing allocation " << n;
      EXPECT_EQ(lists->values->last, lastValue) << step.what;
      EXPECT_EQ(lists->hooks->last, lastHook) << step.what;
      EXPECT_EQ(lists->callbacks->last, lastCallback) << step.what;
      // Stops a step that keeps failing: without this bound the loop would have no end.
      ASSERT_LT(n, 10) << step.what;
    }
  }
  // The failed attaches left no half-link: exactly one call.
  hook_fire(hook);
  EXPECT_EQ(log.events, (std::vector<std::string>{"call A"}));
  const List *links = static_cast<CallbackRecord *>(cb->data)->links;
  // Equal ends would also hold for an empty list, hence the null check; together they mean exactly
  // one link on the callback's side.
  EXPECT_TRUE(links->first != nullptr && links->first == links->last);
  registry_destroy(r);
}

}  // namespace
