// The plug-in as the host sees it: loaded from its module through the host stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/host_api.h"

namespace {

// One expected entry; token is ignored for functions (their addresses are the plug-in's own).
struct Expected {
  // Besides being compared itself, the kind decides in expect_table whether the entry's value must
  // equal a token or merely be non-zero.
  int32_t kind;
  const char *name;
  ZulWord token;
  int32_t subtype;
};

constexpr int32_t F = ZUL_FUNCTION, A = ZUL_ATTRIBUTE, P = ZUL_PREFERENCE;

// Rows stand in registration order, since expect_table compares by position. The attribute names
// match the encoder's, but four of the tokens differ (0, 1, 2 and 6 here against 3, 4, 5 and 7
// there), so one shared query function can tell from the token alone which provider is meant.
const std::vector<Expected> kDecoderCodec = {
    {F, "PROVIDER_query_attribute", 0, 0},
    {A, "Name", -100, 7},
    {A, "Version", -101, 3},
    {A, "Input file types", 0, 7},
    {A, "Input wave tag", 1, 2},
    {A, "Output file types", 2, 7},
    {A, "Maximum frame size", 6, 2},
    {F, "ORV_shutdown", 0, 0},
    {F, "ORV_startup", 0, 0},
    {F, "ORV_error", 0, 0},
};

const std::vector<Expected> kEncoderCodec = {
    {F, "PROVIDER_query_attribute", 0, 0},
    {A, "Name", -100, 7},
    {A, "Version", -101, 3},
    {A, "Input file types", 3, 7},
    {A, "Input wave tag", 4, 2},
    {A, "Output file types", 5, 7},
    {A, "Maximum frame size", 7, 2},
    {F, "ORV_shutdown", 0, 0},
    {F, "ORV_startup", 0, 0},
    {F, "ORV_error", 0, 0},
};

// "Warp factor" appears twice, as attribute and as preference, with token 23 both times. A lookup
// by name alone is therefore ambiguous in this table.
const std::vector<Expected> kDecoderStream = {
    {F, "ORV_stream_open", 0, 0},
    {F, "ORV_stream_process", 0, 0},
    {F, "ORV_stream_attribute", 0, 0},
    {F, "ORV_stream_set_preference", 0, 0},
    {F, "ORV_stream_seek", 0, 0},
    {F, "ORV_stream_close", 0, 0},
    {A, "Input bit rate", 8, 2},
    {A, "Input sample rate", 9, 2},
    {A, "Input sample width", 10, 2},
    {A, "Input channels", 11, 2},
    {A, "Output bit rate", 12, 2},
    {A, "Output sample rate", 13, 2},
    {A, "Output sample width", 14, 2},
    {A, "Output channels", 15, 2},
    {A, "Position", 16, 2},
    {A, "Percent done", 17, 5},
    {A, "Minimum input block size", 18, 2},
    {A, "Warp factor", 23, 4},
    {P, "Requested sample rate", 20, 2},
    {P, "Requested bit width", 21, 2},
    {P, "Requested # of channels", 22, 2},
    {P, "Warp factor", 23, 4},
    {P, "Comfort noise frames", 24, 2},
};

// Differs from the decoder's table in having no seek function, no "Warp factor" and no "Comfort
// noise frames", and in adding token 19. The rows the two share carry the same tokens.
const std::vector<Expected> kEncoderStream = {
    {F, "ORV_stream_open", 0, 0},
    {F, "ORV_stream_process", 0, 0},
    {F, "ORV_stream_attribute", 0, 0},
    {F, "ORV_stream_set_preference", 0, 0},
    {F, "ORV_stream_close", 0, 0},
    {A, "Input bit rate", 8, 2},
    {A, "Input sample rate", 9, 2},
    {A, "Input sample width", 10, 2},
    {A, "Input channels", 11, 2},
    {A, "Output bit rate", 12, 2},
    {A, "Output sample rate", 13, 2},
    {A, "Output sample width", 14, 2},
    {A, "Output channels", 15, 2},
    {A, "Position", 16, 2},
    {A, "Percent done", 17, 5},
    {A, "Minimum input block size", 18, 2},
    {A, "Actual bits encoded last frame", 19, 2},
    {P, "Requested sample rate", 20, 2},
    {P, "Requested bit width", 21, 2},
    {P, "Requested # of channels", 22, 2},
};

// A size mismatch stops the comparison before the loop, because both vectors are indexed with the
// same i. The ASSERT returns from this helper only, so the calling test goes on to its next table.
void expect_table(const kesta::Interface &iface, const std::vector<Expected> &expected) {
  ASSERT_EQ(iface.entries.size(), expected.size()) << iface.name;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const kesta::Entry &got = iface.entries[i];
    const Expected &want = expected[i];
    // Names the interface and the row, counted from 1, in each failure message below.
    SCOPED_TRACE(iface.name + " entry " + std::to_string(i + 1));
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.subtype, want.subtype);
    // A function's address depends on where the module was loaded, so the entry can only be
    // required to hold one.
    if (want.kind == F)
      EXPECT_NE(got.value, 0);
    else
      EXPECT_EQ(got.value, want.token);
  }
}

bool registered(ZulProvider handle) { return kesta::provider(handle).has_value(); }

// Loads the plug-in anew for each test and unloads it afterwards, so start counters and error
// texts left by one test do not reach the next.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    plugin = kesta::load_plugin(QKD_PLUGIN_PATH, &error);
    ASSERT_NE(plugin, nullptr) << error;
    list = kesta::providers(plugin);
    // Both elements are indexed next, and a fatal failure in SetUp keeps the test body from
    // running on empty providers.
    ASSERT_EQ(list.size(), 2u);
    // The library's own handle is taken first and becomes the decoder.
    decoder = list[0];
    encoder = list[1];
    dec = kesta::codec_functions(decoder);
    enc = kesta::codec_functions(encoder);
    // The tests call through these pointers without further checks, so a missing function has to
    // stop them here.
    ASSERT_TRUE(dec.startup && dec.shutdown && dec.error && dec.query_attribute);
    ASSERT_TRUE(enc.startup && enc.shutdown && enc.error && enc.query_attribute);
  }
  void TearDown() override { kesta::unload_plugin(plugin); }

  kesta::Plugin *plugin = nullptr;
  std::vector<kesta::Provider> list;
  kesta::Provider decoder, encoder;
  kesta::CodecFunctions dec, enc;
};

TEST_F(Registration, BothProvidersRegisterTheirTablesInOrder) {
  ASSERT_EQ(decoder.interfaces.size(), 2u);
  ASSERT_EQ(encoder.interfaces.size(), 2u);
  EXPECT_EQ(decoder.interfaces[0].name, "ORV codec");
  EXPECT_EQ(decoder.interfaces[1].name, "ORV stream");
  EXPECT_EQ(encoder.interfaces[0].name, "ORV codec");
  EXPECT_EQ(encoder.interfaces[1].name, "ORV stream");
  expect_table(decoder.interfaces[0], kDecoderCodec);
  expect_table(decoder.interfaces[1], kDecoderStream);
  expect_table(encoder.interfaces[0], kEncoderCodec);
  expect_table(encoder.interfaces[1], kEncoderStream);
}

// One query function answers for both providers, while startup, error and open must be distinct,
// because each provider keeps its own counter and error text.
TEST_F(Registration, SharedQueryAndSeparateProviderFunctions) {
  EXPECT_EQ(dec.query_attribute, enc.query_attribute);
  EXPECT_NE(reinterpret_cast<void *>(dec.startup), reinterpret_cast<void *>(enc.startup));
  EXPECT_NE(reinterpret_cast<void *>(dec.error), reinterpret_cast<void *>(enc.error));
  const auto ds = kesta::stream_functions(decoder);
  const auto es = kesta::stream_functions(encoder);
  ASSERT_TRUE(ds.has_value());
  ASSERT_TRUE(es.has_value());
  EXPECT_NE(ds->seek, nullptr);
  EXPECT_EQ(es->seek, nullptr);  // the encoder has no seek entry
  EXPECT_NE(reinterpret_cast<void *>(ds->open), reinterpret_cast<void *>(es->open));
}

TEST_F(Registration, WarpFactorIsBothAttributeAndPreferenceWithOneToken) {
  // The kind argument picks between the two rows that share this name; the pointers must differ
  // although both rows hold token 23.
  const kesta::Entry *attr = kesta::find_entry(decoder, "ORV stream", "Warp factor", ZUL_ATTRIBUTE);
  const kesta::Entry *pref = kesta::find_entry(decoder, "ORV stream", "Warp factor", ZUL_PREFERENCE);
  ASSERT_NE(attr, nullptr);
  ASSERT_NE(pref, nullptr);
  EXPECT_NE(attr, pref);
  EXPECT_EQ(attr->value, 23);
  EXPECT_EQ(pref->value, 23);
  EXPECT_EQ(kesta::find_entry(encoder, "ORV stream", "Warp factor"), nullptr);
}

TEST_F(Registration, ProviderAttributeQuery) {
  // For text attributes the returned word is really a pointer to characters, hence the cast;
  // numeric ones such as the version are compared as plain words.
  const auto text = [&](int32_t token) {
    return std::string(reinterpret_cast<const char *>(dec.query_attribute(token)));
  };
  const auto list_of = [&](int32_t token) {
    return kesta::split_text_list(reinterpret_cast<const char *>(dec.query_attribute(token)));
  };
  const std::vector<std::string> encoded{".QKD files", "*.QKD"};
  const std::vector<std::string> pcm{"Raw PCM files", "*.RAW"};
  EXPECT_EQ(text(-100), "Quorill Orbisan KD5 speech codec (2900 bps)");
  EXPECT_EQ(dec.query_attribute(-101), 256);
  // What the decoder reads is what the encoder writes: tokens 0 and 5 give the encoded type, 2 and
  // 3 the PCM type.
  EXPECT_EQ(list_of(0), encoded);
  EXPECT_EQ(list_of(5), encoded);
  EXPECT_EQ(list_of(2), pcm);
  EXPECT_EQ(list_of(3), pcm);
  // After the four numeric provider tokens come ones this query must answer with 0: the neighbours
  // of the name and version tokens, -1, and 8 and 23, which belong to the stream tables.
  const struct {
    int32_t token;
    ZulWord value;
  } numbers[] = {{1, 117}, {4, 1}, {6, 9}, {7, 360}, {-102, 0}, {-99, 0}, {8, 0}, {23, 0}, {-1, 0}};
  for (const auto &n : numbers) EXPECT_EQ(dec.query_attribute(n.token), n.value) << "token " << n.token;

  // Through the tables, as the host asks by name.
  EXPECT_EQ(kesta::query_attribute(decoder, "Maximum frame size"), ZulWord{9});
  // Same name, different provider: the encoder's table leads to token 7 and so 360, the decoder's
  // to token 6 and so 9.
  EXPECT_EQ(kesta::query_attribute(encoder, "Maximum frame size"), ZulWord{360});
  EXPECT_EQ(kesta::query_attribute(encoder, "Input wave tag"), ZulWord{1});
  EXPECT_EQ(
      kesta::split_text_list(reinterpret_cast<const char *>(*kesta::query_attribute(encoder, "Input file types"))),
      pcm);
}

TEST_F(Registration, FileNamesFindTheirProvider) {
  // Matching must ignore both the directory part and the letter case, as the registered patterns
  // are the upper-case *.QKD and *.RAW.
  const auto qkd = kesta::find_provider_for_file(plugin, "speech/sample.QKD");
  const auto lower = kesta::find_provider_for_file(plugin, "sample.qkd");
  const auto raw = kesta::find_provider_for_file(plugin, "sample.raw");
  ASSERT_TRUE(qkd && lower && raw);
  EXPECT_EQ(qkd->handle, decoder.handle);
  EXPECT_EQ(lower->handle, decoder.handle);
  EXPECT_EQ(raw->handle, encoder.handle);
  EXPECT_FALSE(kesta::find_provider_for_file(plugin, "sample.wav"));
}

TEST_F(Registration, StartupShutdownAndErrorTexts) {
  // A fresh load has no error texts.
  EXPECT_EQ(dec.error(), nullptr);
  EXPECT_EQ(enc.error(), nullptr);

  // Braced initialisers run left to right, so the calls happen in the order written. The second
  // startup reports 2 but still counts, taking the counter to 2; two shutdowns then succeed and
  // the third, at 0, returns 8.
  const int32_t statuses[] = {dec.startup(), dec.startup(), dec.shutdown(), dec.shutdown(), dec.shutdown()};
  EXPECT_EQ(std::vector<int32_t>(std::begin(statuses), std::end(statuses)), (std::vector<int32_t>{0, 2, 0, 0, 8}));
  ASSERT_NE(dec.error(), nullptr);
  EXPECT_STREQ(dec.error(), "Not initialized");
  EXPECT_STREQ(dec.error(), "Not initialized");  // reading does not clear
  EXPECT_EQ(enc.error(), nullptr);               // the other provider is untouched

  // The refused second startup sets the encoder's text while the decoder's older one stays as it
  // was. It also leaves the encoder's counter at 2.
  EXPECT_EQ(enc.startup(), 0);
  EXPECT_EQ(enc.startup(), 2);
  EXPECT_STREQ(enc.error(), "Already started");
  EXPECT_STREQ(dec.error(), "Not initialized");

  // A successful startup empties the text again; the counter only counts.
  EXPECT_EQ(dec.startup(), 0);
  EXPECT_EQ(dec.error(), nullptr);
  // Two shutdowns undo the two startups above, including the one that returned 2; only the third
  // finds the counter at 0.
  EXPECT_EQ(enc.shutdown(), 0);
  EXPECT_EQ(enc.shutdown(), 0);
  EXPECT_EQ(enc.shutdown(), 8);
  EXPECT_STREQ(enc.error(), "Not initialized");
  EXPECT_EQ(dec.error(), nullptr);
}

// Works without the fixture because the test itself has to unload and reload in the middle.
TEST(RegistrationLifetime, UnloadUnregistersBothProvidersAndReloadStartsFresh) {
  std::string error;
  kesta::Plugin *plugin = kesta::load_plugin(QKD_PLUGIN_PATH, &error);
  ASSERT_NE(plugin, nullptr) << error;
  std::vector<kesta::Provider> first = kesta::providers(plugin);
  ASSERT_EQ(first.size(), 2u);
  kesta::CodecFunctions dec = kesta::codec_functions(first[0]);
  EXPECT_EQ(dec.startup(), 0);
  // The counter is deliberately left at 2 with no shutdown. Had it survived the unload, the first
  // startup after the reload would return 2 instead of 0.
  EXPECT_EQ(dec.startup(), 2);
  kesta::unload_plugin(plugin);
  // The provider list is the test's own copy, so its handles can still be looked up after the
  // unload.
  EXPECT_FALSE(registered(first[0].handle));
  EXPECT_FALSE(registered(first[1].handle));

  plugin = kesta::load_plugin(QKD_PLUGIN_PATH, &error);
  ASSERT_NE(plugin, nullptr) << error;
  std::vector<kesta::Provider> second = kesta::providers(plugin);
  ASSERT_EQ(second.size(), 2u);
  // The functions are fetched again from the new load; the pointers taken before the unload must
  // not be called any more.
  dec = kesta::codec_functions(second[0]);
  EXPECT_EQ(dec.error(), nullptr);
  EXPECT_EQ(dec.startup(), 0);  // the counter started from 0 again
  kesta::unload_plugin(plugin);
  EXPECT_FALSE(registered(second[0].handle));
  EXPECT_FALSE(registered(second[1].handle));
}

}  // namespace
