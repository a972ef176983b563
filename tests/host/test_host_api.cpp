// The program-facing API: matching, lists, lookups, stream tables, readers, loading.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/host_api.h"

namespace {

// Checks how a file name leads to a provider and what can then be called on it: pattern matching
// and list splitting first, then two providers registered in the process, whose attribute query
// yields their file patterns, then the read callbacks and the loading of a real module. The
// fixture unregisters its providers after each test, because registrations are shared by the whole
// process. Loads are counted, so each successful load is paired with an unload.
TEST(HostApi, WildcardMatchIgnoresCase) {
  const struct {
    const char *pattern;
    const char *text;
    bool match;
  } cases[] = {
      {"*.QKD", "speech.qkd", true},
      {"*.QKD", "SPEECH.QKD", true},
      {"*.qkd", "Speech.QkD", true},
      {"*.QKD", "speech.qkd.raw", false},
      {"*.QKD", "speech.qk", false},
      {"*.QKD", ".QKD", true},
      {"*.QKD", "QKD", false},
      {"?.raw", "a.RAW", true},
      {"?.raw", "ab.raw", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"**.raw", "x.raw", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(kesta::wildcard_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

TEST(HostApi, SplitTextList) {
  // The literal's own terminator follows the written one, so the text ends in two zero bytes, and
  // that empty string closes the list. The space inside ".QKD files" does not split it.
  EXPECT_EQ(kesta::split_text_list(".QKD files\0*.QKD\0"), (std::vector<std::string>{".QKD files", "*.QKD"}));
  EXPECT_TRUE(kesta::split_text_list("").empty());
  EXPECT_TRUE(kesta::split_text_list(nullptr).empty());
}

// Two in-process providers with their own attribute query, as a plug-in would register them.
constexpr char kAbcTypes[] = "ABC files\0*.ABC;*.XYZ\0";
constexpr char kRawTypes[] = "Raw PCM files\0*.RAW\0";
// The token is the value stored in a provider's attribute entry, so one function serves both: 0
// gives the ABC list and 1 the raw list. Any other token gives 0.
ZulWord KESTA_CALL query(int32_t token) {
  switch (token) {
    case 0: return reinterpret_cast<ZulWord>(kAbcTypes);
    case 1: return reinterpret_cast<ZulWord>(kRawTypes);
    default: return 0;
  }
}
int32_t KESTA_CALL startup() { return 0; }
// The tests use this function and the ones after it for their addresses and do not call them
// directly.
OrvStream *KESTA_CALL open_stream(ZulWord, OrvReadCallback, int32_t) { return nullptr; }
int32_t KESTA_CALL process(OrvStream *, void *, int32_t) { return 0; }
int32_t KESTA_CALL attribute(OrvStream *, int32_t) { return -1; }
int32_t KESTA_CALL preference(OrvStream *, int32_t, const void *) { return -1; }
int32_t KESTA_CALL close_stream(OrvStream *) { return 0; }

ZulEntry fn(const char *name, ZulWord f) { return ZulEntry{ZUL_FUNCTION, reinterpret_cast<ZulWord>(name), f, 0}; }
template <typename F>
ZulWord addr(F f) {
  return reinterpret_cast<ZulWord>(f);
}

// Registers two providers afresh for each test: abc has a startup function but an incomplete
// stream, raw has a complete stream but no startup function.
class TwoProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    abc = ZUL_alloc_provider_handle(0);
    raw = ZUL_alloc_provider_handle(0);
    const ZulEntry abcCodec[3] = {fn("PROVIDER_query_attribute", addr(&query)),
                                  ZulEntry{ZUL_ATTRIBUTE, reinterpret_cast<ZulWord>("Input file types"), 0, 7},
                                  fn("ORV_startup", addr(&startup))};
    const ZulEntry rawCodec[2] = {fn("PROVIDER_query_attribute", addr(&query)),
                                  ZulEntry{ZUL_ATTRIBUTE, reinterpret_cast<ZulWord>("Input file types"), 1, 7}};
    // Both providers register from this array. The close function stands last so that a count of 4
    // leaves out just that one.
    const ZulEntry rawStream[5] = {fn("ORV_stream_open", addr(&open_stream)), fn("ORV_stream_process", addr(&process)),
                                   fn("ORV_stream_attribute", addr(&attribute)),
                                   fn("ORV_stream_set_preference", addr(&preference)),
                                   fn("ORV_stream_close", addr(&close_stream))};
    ZUL_register_interface(abc, "ORV codec", 3, abcCodec);
    ZUL_register_interface(abc, "ORV stream", 4, rawStream);  // no close: not a usable stream
    ZUL_register_interface(raw, "ORV codec", 2, rawCodec);
    ZUL_register_interface(raw, "ORV stream", 5, rawStream);
  }
  void TearDown() override {
    ZUL_unregister_interface(abc, nullptr, 0, nullptr);
    ZUL_unregister_interface(raw, nullptr, 0, nullptr);
  }
  ZulProvider abc = 0, raw = 0;
};

TEST_F(TwoProviders, FindProviderForFileByItsInputPatterns) {
  const struct {
    const char *file;
    ZulProvider expected;
  } cases[] = {
      {"a.abc", abc},
      {"dir/B.XYZ", abc},
      {"C:\\dir\\s.Raw", raw},
      {"dir.abc/s.raw", raw},
  };
  // The names cover both letter cases, either kind of slash and a directory that itself looks like
  // a match: dir.abc/s.raw ends in .raw, so it belongs to raw.
  for (const auto &c : cases) {
    const auto p = kesta::find_provider_for_file(nullptr, c.file);
    ASSERT_TRUE(p.has_value()) << c.file;
    EXPECT_EQ(p->handle, c.expected) << c.file;
  }
  EXPECT_FALSE(kesta::find_provider_for_file(nullptr, "s.raw.bak"));
  EXPECT_FALSE(kesta::find_provider_for_file(nullptr, "abc"));
}

TEST_F(TwoProviders, TypedFunctionTables) {
  const auto pa = kesta::provider(abc);
  const auto pr = kesta::provider(raw);
  ASSERT_TRUE(pa && pr);
  const kesta::CodecFunctions ca = kesta::codec_functions(*pa);
  EXPECT_EQ(ca.query_attribute, &query);
  EXPECT_EQ(ca.startup, &startup);
  // A codec function that was not registered is a null member, whereas a stream without its close
  // gives no table at all. A missing seek is tolerated, so a caller has to test that pointer
  // first.
  EXPECT_EQ(ca.shutdown, nullptr);
  EXPECT_FALSE(kesta::stream_functions(*pa).has_value());
  const auto sr = kesta::stream_functions(*pr);
  ASSERT_TRUE(sr.has_value());
  EXPECT_EQ(sr->open, &open_stream);
  EXPECT_EQ(sr->close, &close_stream);
  EXPECT_EQ(sr->seek, nullptr);
  // The lookup takes the value 1 from the raw provider's entry and passes it to query, which
  // returns the address of kRawTypes.
  EXPECT_EQ(kesta::query_attribute(*pr, "Input file types"), reinterpret_cast<ZulWord>(kRawTypes));
  EXPECT_FALSE(kesta::query_attribute(*pr, "Name"));
}

TEST(HostApi, ReadCallbacks) {
  const char data[] = "0123456789";
  // The length 10 leaves out the literal's terminator. The reader keeps its position between
  // calls, so reads of 6 give 6, then 4, then 0.
  kesta::MemoryReader reader{data, 10, 0};
  char buf[8] = {};
  const ZulWord user = reinterpret_cast<ZulWord>(&reader);
  EXPECT_EQ(kesta::memory_read_callback(user, buf, 6, -1), 6);
  EXPECT_EQ(std::string(buf, 6), "012345");
  EXPECT_EQ(kesta::memory_read_callback(user, buf, 6, -1), 4);  // short read: input ends
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(kesta::memory_read_callback(user, buf, 6, -1), 0);

  std::FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fwrite(data, 1, 10, f);
  // Goes back to the first byte; C also requires a repositioning or a flush between writing and
  // reading the same stream.
  std::rewind(f);
  EXPECT_EQ(kesta::file_read_callback(reinterpret_cast<ZulWord>(f), buf, 8, -1), 8);
  EXPECT_EQ(kesta::file_read_callback(reinterpret_cast<ZulWord>(f), buf, 8, -1), 2);
  EXPECT_EQ(kesta::file_read_callback(reinterpret_cast<ZulWord>(f), buf, 8, -1), 0);
  std::fclose(f);
}

TEST(HostApi, LoadingAMissingModuleFailsWithAReason) {
  std::string error;
  EXPECT_EQ(kesta::load_plugin("no-such-dir/no-such-plugin.so", &error), nullptr);
  EXPECT_FALSE(error.empty());
  kesta::unload_plugin(nullptr);
}

TEST(HostApi, LoadingTwiceSharesTheModule) {
  std::string error;
  kesta::Plugin *first = kesta::load_plugin(QKD_PLUGIN_PATH, &error);
  ASSERT_NE(first, nullptr) << error;
  // Gives the same pointer and adds a use, so two unloads are needed before the module's providers
  // go.
  kesta::Plugin *second = kesta::load_plugin(QKD_PLUGIN_PATH, &error);
  EXPECT_EQ(second, first);
  // Taken while the module is loaded, so that its handles can still be looked up after the last
  // unload.
  const std::vector<kesta::Provider> providers = kesta::providers(first);
  ASSERT_EQ(providers.size(), 2u);
  kesta::unload_plugin(second);
  EXPECT_TRUE(kesta::provider(providers[0].handle));  // still loaded once
  kesta::unload_plugin(first);
  EXPECT_FALSE(kesta::provider(providers[0].handle));
  EXPECT_FALSE(kesta::provider(providers[1].handle));
}

TEST(HostApi, ConcurrentLoadsAllSeeBothProviders) {
  constexpr int kThreads = 8;
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    // One slot for each thread, sized before any of them starts, so the threads write separate
    // elements without a lock and the vectors do not reallocate under them.
    std::vector<kesta::Plugin *> loaded(kThreads, nullptr);
    std::vector<std::size_t> seen(kThreads, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();  // all start together
        loaded[static_cast<std::size_t>(t)] = kesta::load_plugin(QKD_PLUGIN_PATH);
        seen[static_cast<std::size_t>(t)] = kesta::providers(loaded[static_cast<std::size_t>(t)]).size();
      });
    }
    for (std::thread &t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_NE(loaded[static_cast<std::size_t>(t)], nullptr);
      EXPECT_EQ(seen[static_cast<std::size_t>(t)], 2u) << "thread " << t;
    }
    // Eight loads need eight unloads. The next trial then starts from an unloaded module, so its
    // first load is contested again.
    for (kesta::Plugin *p : loaded) kesta::unload_plugin(p);
    EXPECT_TRUE(kesta::providers().empty());
  }
}

}  // namespace
