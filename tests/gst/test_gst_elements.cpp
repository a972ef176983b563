// The GStreamer elements in pipelines and harnesses, against the tool's own
// encoder and decoder runs (the codec plug-in's streams) byte for byte.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/speech_like.h"
#include "tool_run.h"
#include "tools/qkd/codec_host.h"

namespace {

// Runs qkdparse, qkddec and qkdenc on coded speech, noise and damaged files, and checks samples,
// timestamps, warnings and duration answers. A global environment loads the plug-in and a
// reference codec before the first test, and encode() and decode() ask that codec for the expected
// bytes. File tests build a launch line, and run_pipeline() prerolls it, optionally seeks, plays
// it and fills a PipelineRun from two threads: samples on the streaming thread, bus messages on
// the test's. Loss and encoder tests push hand-stamped buffers through a Harness instead. Both
// routes end in an Output, whose buffer list expect_contiguous() walks.
constexpr int kFrameBytes = 9;
constexpr int kFrameSamples = 180;
// One frame in nanoseconds: 180 samples at 8000 Hz last 22.5 ms, a whole number of microseconds,
// so multiples of kFrame carry no rounding error.
constexpr GstClockTime kFrame = 22500 * GST_USECOND;
constexpr const char *kRawCaps = "audio/x-raw, format=S16LE, layout=interleaved, rate=(int)8000, channels=(int)1";
constexpr gint64 kPipelineTimeout = 60 * GST_SECOND;  // a hang fails the test instead of blocking it

// GStreamer with the plug-in under test, and the tool's codec as the reference.
class GstEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // GStreamer must be initialised before the plug-in can be loaded. Loading by path tests the
    // file just named rather than whatever copy the registry might find.
    gst_init(nullptr, nullptr);
    GError *error = nullptr;
    plugin_ = gst_plugin_load_file(QKD_GST_PLUGIN_PATH, &error);
    ASSERT_NE(plugin_, nullptr) << (error != nullptr ? error->message : "?");
    codec_ = std::make_unique<qkdtool::Codec>();
    std::string why;
    ASSERT_TRUE(codec_->load(QKD_PLUGIN_PATH, &why)) << why;
  }
  // Before the process exits: the codec plug-in is unloaded while everything it uses is there.
  void TearDown() override {
    codec_.reset();
    if (plugin_ != nullptr) gst_object_unref(plugin_);
    gst_deinit();
  }
  // Valid between SetUp and TearDown alone, as codec_ is null outside them. Test bodies may call
  // it, static initialisers may not.
  static qkdtool::Codec &codec() { return *codec_; }

 private:
  static inline std::unique_ptr<qkdtool::Codec> codec_;
  GstPlugin *plugin_ = nullptr;
};

// The variable exists for its initialiser: it registers the environment during static
// initialisation, ahead of the test run. GoogleTest takes ownership of the object, so nothing here
// deletes it.
const ::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

const qkdtool::Codec &codec() { return GstEnvironment::codec(); }

// An empty string from the codec means success. A failure is recorded by EXPECT, and the caller
// still gets whatever frames were written.
std::vector<uint8_t> encode(const std::vector<int16_t> &pcm) {
  std::vector<uint8_t> frames;
  EXPECT_EQ(codec().encode(pcm, &frames), "");
  return frames;
}

std::vector<uint8_t> decode(const std::vector<uint8_t> &frames, float warp = 1.0f,
                            std::vector<qkdtool::Gap> gaps = {}) {
  qkdtool::DecodeOptions options;
  options.warp = warp;
  options.gaps = std::move(gaps);
  std::vector<int16_t> pcm;
  EXPECT_EQ(codec().decode(frames, options, &pcm), "");
  // Samples are laid out low byte first to match the S16LE output of the elements, whatever the
  // host's byte order. The cast to uint16_t comes before the shift so that negative samples split
  // cleanly: -2 becomes 0xFFFE and is stored as FE FF.
  std::vector<uint8_t> bytes(pcm.size() * 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(pcm[i]) & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(pcm[i]) >> 8);
  }
  return bytes;
}

// Speech coded as `qkd encode` codes it, with its two closing frames.
std::vector<uint8_t> speech_frames(int frames) {
  // The resize fixes the length whatever speech_like() returns: for 160 frames it asks for 158 and
  // ends with exactly 160 * 180 = 28800 samples, zeros filling the tail. `frames` must be at least
  // 2, or the request goes negative.
  std::vector<int16_t> pcm = speech_like(frames - 2);
  pcm.resize(static_cast<std::size_t>(frames) * kFrameSamples, 0);
  return encode(pcm);
}

// What is kept of a buffer once its data has been appended to Output::bytes. segmentStart is
// GST_CLOCK_TIME_NONE for harness output, which has no segment at hand; size lets a test cut the
// joined bytes back into buffers.
struct Buffer {
  GstClockTime pts;
  GstClockTime duration;
  bool discont;
  guint64 segmentStart;
  std::size_t size;
};

// The two vectors advance together: the sizes in `buffers` add up to bytes.size(), in order of
// arrival. The seek test relies on this to find the bytes of a given buffer.
struct Output {
  std::vector<uint8_t> bytes;
  std::vector<Buffer> buffers;

  // Copies the data, times and segment start, so the caller may release the buffer or its sample
  // right afterwards. A failed map returns from here with nothing added, and leaves the calling
  // test running.
  void add(GstBuffer *buffer, const GstSegment *segment) {
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    bytes.insert(bytes.end(), map.data, map.data + map.size);
    buffers.push_back({GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer), GST_BUFFER_IS_DISCONT(buffer),
                       segment != nullptr ? segment->start : GST_CLOCK_TIME_NONE, map.size});
    gst_buffer_unmap(buffer, &map);
  }
};

// Buffers follow each other without holes or overlaps from `start` on.
void expect_contiguous(const std::vector<Buffer> &buffers, GstClockTime start) {
  GstClockTime next = start;
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    ASSERT_EQ(buffers[i].pts, next) << "buffer " << i;
    // Checked before the addition because an invalid duration is the largest 64-bit value and
    // would wrap `next`. The comparison allows no tolerance, so durations rounded one by one would
    // drift and fail. An empty list passes, hence the separate checks for output in some tests.
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(buffers[i].duration)) << "buffer " << i;
    next += buffers[i].duration;
  }
}

// Shared by two threads. The streaming thread appends to `out` under `lock`, while the test's
// thread sets the other fields from bus messages and queries. Tests read `out` without the lock,
// which is sound once run_pipeline() has brought the pipeline to NULL and streaming has stopped.
struct PipelineRun {
  bool eos = false;
  std::string error;
  std::vector<std::string> warnings;
  gint64 duration = -1;  // the pipeline's answer once prerolled
  Output out;
  std::mutex lock;
};

// Called by the appsink on the streaming thread. With no separate preroll callback, the prerolled
// buffer also arrives here, once, when playing starts; a null sample means the stream has ended or
// the sink was stopped.
GstFlowReturn on_sample(GstAppSink *sink, gpointer user) {
  auto *run = static_cast<PipelineRun *>(user);
  GstSample *sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_EOS;
  {
    std::lock_guard<std::mutex> guard(run->lock);
    // The buffer and segment belong to the sample, so they are copied out before the sample is
    // released below.
    run->out.add(gst_sample_get_buffer(sample), gst_sample_get_segment(sample));
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Waits for one of `types`; false on timeout. Errors and warnings are noted on the way.
bool wait_for(GstElement *pipeline, PipelineRun *run, GstMessageType types) {
  GstBus *bus = gst_element_get_bus(pipeline);
  bool done = false;
  for (;;) {
    // The timeout applies to each pop, so a run that keeps posting warnings can last longer than
    // 60 s in total. Errors, warnings and EOS are let through whatever the caller waits for, so
    // that a failing pipeline ends the wait early.
    GstMessage *m = gst_bus_timed_pop_filtered(
        bus, kPipelineTimeout,
        static_cast<GstMessageType>(types | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING | GST_MESSAGE_EOS));
    if (m == nullptr) break;
    const GstMessageType type = GST_MESSAGE_TYPE(m);
    if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING) {
      // Parsing hands out a new error and debug string, both freed below after the message text
      // has been copied. A warning is noted and the loop goes on; an error ends it.
      GError *e = nullptr;
      gchar *debug = nullptr;
      if (type == GST_MESSAGE_ERROR) {
        gst_message_parse_error(m, &e, &debug);
        run->error = e->message;
      } else {
        gst_message_parse_warning(m, &e, &debug);
        run->warnings.emplace_back(e->message);
      }
      g_error_free(e);
      g_free(debug);
    }
    if (type == GST_MESSAGE_EOS) run->eos = true;
    // Only messages from the pipeline itself count for state changes.
    const bool fromPipeline = GST_MESSAGE_SRC(m) == GST_OBJECT(pipeline);
    // An error or an EOS also makes the function return true, even when neither was asked for.
    // Callers therefore have to look at run->error and run->eos to learn how the wait ended.
    const bool wanted = (type & types) != 0 && (type != GST_MESSAGE_ASYNC_DONE || fromPipeline);
    gst_message_unref(m);
    if (wanted || type == GST_MESSAGE_ERROR || type == GST_MESSAGE_EOS) {
      done = true;
      break;
    }
  }
  gst_object_unref(bus);
  return done;
}

// Runs the pipeline to its end, its appsink "out" collecting; `paused` runs once it has prerolled.
void run_pipeline(GstElement *pipeline, GstElement *sink, PipelineRun *run,
                  const std::function<void(GstElement *)> &paused = {}) {
  // The appsink copies this struct, so it may be a local, and the zeroed members leave the other
  // callbacks unset. `run` is passed by pointer and must live until the pipeline has stopped,
  // which happens before this function returns.
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, run, nullptr);
  // Without clock sync the sink takes buffers as fast as they are decoded. Otherwise 160 frames at
  // warp 5 would take 18 s to play.
  g_object_set(sink, "sync", FALSE, nullptr);
  // PAUSED comes first because duration queries and seeks need a prerolled pipeline. An error
  // during preroll satisfies the wait as well, and then the steps up to the shutdown are skipped;
  // the tests for empty input depend on that.
  gst_element_set_state(pipeline, GST_STATE_PAUSED);
  EXPECT_TRUE(wait_for(pipeline, run, GST_MESSAGE_ASYNC_DONE)) << "no preroll";
  if (run->error.empty()) {
    gint64 duration = -1;
    if (gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration)) run->duration = duration;
    if (paused) paused(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // The `paused` callback may have taken the EOS message off the bus in its own wait. Waiting
    // for it again would then run into the timeout.
    if (!run->eos) {
      EXPECT_TRUE(wait_for(pipeline, run, GST_MESSAGE_EOS)) << "neither EOS nor an error";
    }
  }
  // Going to NULL ends the streaming threads, so from here on no sample callback touches `run`,
  // and the pipeline can be released.
  gst_element_set_state(pipeline, GST_STATE_NULL);
}

// The description must name its appsink "out". The ASSERTs here return from this helper alone, so
// tests check run.eos or run.error themselves afterwards.
void run_launch(const std::string &description, PipelineRun *run,
                const std::function<void(GstElement *)> &paused = {}) {
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
  ASSERT_NE(pipeline, nullptr) << description << ": " << (error != nullptr ? error->message : "?");
  // The parser can return a pipeline together with an error for a recoverable problem; the error
  // is then dropped and the pipeline is used.
  if (error != nullptr) g_error_free(error);
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  ASSERT_NE(sink, nullptr);
  run_pipeline(pipeline, sink, run, paused);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

// Gives the tests a scratch directory, and file() returns the path as a string ready for a filesrc
// location. The launch lines put it in quotes so that spaces in the path do not split it.
class GstFileTest : public tooltest::ScratchDirTest {
 protected:
  GstFileTest() : ScratchDirTest("qkd_gst_") {}
  std::string file(const std::string &name, const std::vector<uint8_t> &bytes) {
    tooltest::write_all(at(name), bytes);
    return at(name).string();
  }
};

// A fixed seed gives the same bytes on each run and platform, as the standard defines the mt19937
// sequence. The low byte of each draw is kept.
std::vector<uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// --- qkdparse ! qkddec ---------------------------------------------------------------

TEST_F(GstFileTest, DecodedSamplesAndTimesMatchTheToolAtEveryWarp) {
  const std::vector<uint8_t> frames = speech_frames(160);
  const std::string path = file("speech.qkd", frames);
  const GstClockTime input = 160 * kFrame;
  for (const float warp : {1.0f, 2.0f, 0.5f, 0.37f, 3.3f, 5.0f, 0.2f}) {
    SCOPED_TRACE(warp);
    PipelineRun run;
    // to_string() writes six decimals, enough for these warps to parse back to the same float, so
    // element and reference work with one value.
    run_launch(
        "filesrc location=\"" + path + "\" ! qkdparse ! qkddec warp=" + std::to_string(warp) + " ! appsink name=out",
        &run);
    ASSERT_TRUE(run.eos) << run.error;
    EXPECT_EQ(run.out.bytes, decode(frames, warp));
    expect_contiguous(run.out.buffers, 0);
    // The output lasts warp times as long as the input, up to the frames a call spans.
    const double samples = static_cast<double>(run.out.bytes.size() / 2);
    // The tolerance is 2% of the warp plus two frames of the 160. At warp 2 that is 0.04 + 0.0125
    // = 0.0525, or 57600 samples give or take 1512.
    EXPECT_NEAR(samples / (160.0 * kFrameSamples), warp, 0.02 * warp + 2.0 / 160) << samples;
    const GstClockTime end = run.out.buffers.back().pts + run.out.buffers.back().duration;
    // The end time has to follow from the total sample count, not from summed rounded durations:
    // 28800 samples end at exactly 3.6 s.
    EXPECT_EQ(end, gst_util_uint64_scale(static_cast<guint64>(samples), GST_SECOND, 8000));
    // The duration was asked at preroll, before the output length was known, so it is compared
    // with input time times warp, 7.2 s at warp 2. The margin of 1000 ns covers floating-point
    // rounding.
    EXPECT_NEAR(static_cast<double>(run.duration), static_cast<double>(input) * warp, 1e3);
  }
  // The enhanced decoding is the tool's, at any warp; its timing as the reference's.
  for (const float warp : {1.0f, 0.37f, 3.3f}) {
    SCOPED_TRACE(warp);
    PipelineRun run;
    run_launch("filesrc location=\"" + path + "\" ! qkdparse ! qkddec enhance=true warp=" + std::to_string(warp) +
                   " ! appsink name=out",
               &run);
    ASSERT_TRUE(run.eos) << run.error;
    qkdtool::DecodeOptions options;
    options.warp = warp;
    // Read position in `frames`, captured by reference and advanced by the reader below. The
    // reader hands out at most what is left and returns 0 at the end.
    std::size_t at = 0;
    std::vector<uint8_t> expected;
    const std::string e = qkdtool::decode_with_engine(
        [&](uint8_t *dest, std::size_t n) {
          const std::size_t take = std::min(n, frames.size() - at);
          std::copy_n(frames.begin() + static_cast<std::ptrdiff_t>(at), take, dest);
          at += take;
          return take;
        },
        static_cast<int64_t>(frames.size()), options, qkd::DECODER_MODE_ENHANCED,
        [&](const int16_t *pcm, std::size_t n) {
          for (std::size_t i = 0; i < n; ++i) {
            expected.push_back(static_cast<uint8_t>(static_cast<uint16_t>(pcm[i]) & 0xFF));
            expected.push_back(static_cast<uint8_t>(static_cast<uint16_t>(pcm[i]) >> 8));
          }
          // An empty string reports success, as with the codec calls.
          return std::string();
        },
        nullptr);
    ASSERT_EQ(e, "");
    EXPECT_EQ(run.out.bytes, expected);
    // Shows that enhancement changes the samples at all. If both decodings were equal, the
    // comparison above could not tell whether the property had any effect.
    EXPECT_NE(run.out.bytes, decode(frames, warp));
    expect_contiguous(run.out.buffers, 0);
  }
  // Pushed rather than pulled, the parser frames and stamps the same.
  PipelineRun pushed;
  // The queue forces push mode, and reads of 100 bytes hold 11 frames and one byte over, so frames
  // straddle buffers and the parser has to join them.
  run_launch("filesrc location=\"" + path + "\" blocksize=100 ! queue ! qkdparse ! qkddec ! appsink name=out", &pushed);
  ASSERT_TRUE(pushed.eos) << pushed.error;
  EXPECT_EQ(pushed.out.bytes, decode(frames));
  expect_contiguous(pushed.out.buffers, 0);
  // 22.5 ms buffers of 180 samples at warp 1.
  PipelineRun plain;
  run_launch("filesrc location=\"" + path + "\" ! qkdparse ! qkddec ! appsink name=out", &plain);
  for (const Buffer &b : plain.out.buffers) {
    EXPECT_EQ(b.duration, kFrame);
    EXPECT_EQ(b.size, 2u * kFrameSamples);
  }
}

TEST_F(GstFileTest, SeekingStartsAtAFrameAsIfTheFileBeganThere) {
  const std::vector<uint8_t> frames = speech_frames(200);
  const std::string path = file("speech.qkd", frames);
  // The frame is the output time divided by the warp and by 22.5 ms, rounded down. At warp 2, 2 s
  // of output is 1 s of input, and 1000 / 22.5 = 44.4 gives frame 44; at warp 0.5, 1 s is 2 s of
  // input and gives 88. The cases at 100 and 150 frames test the boundary itself and one
  // nanosecond past it.
  struct Case {
    float warp;
    GstClockTime to;  // in output time
    GstSeekFlags flags;
    int frame;  // the frame it falls in
  } cases[] = {{1.0f, GST_SECOND, GST_SEEK_FLAG_FLUSH, 44},
               {1.0f, 100 * kFrame, GST_SEEK_FLAG_FLUSH, 100},
               {1.0f, 150 * kFrame + 1, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), 150},
               {2.0f, 2 * GST_SECOND, GST_SEEK_FLAG_FLUSH, 44},
               {0.5f, 1 * GST_SECOND, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), 88}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.warp) + " " + std::to_string(c.to));
    PipelineRun run;
    run_launch(
        "filesrc location=\"" + path + "\" ! qkdparse ! qkddec warp=" + std::to_string(c.warp) + " ! appsink name=out",
        &run, [&](GstElement *pipeline) {
          ASSERT_TRUE(gst_element_seek_simple(pipeline, GST_FORMAT_TIME, c.flags, static_cast<gint64>(c.to)));
          // A flushing seek prerolls the pipeline anew and posts a second ASYNC_DONE. Waiting for
          // it here means playback starts from the new position.
          ASSERT_TRUE(wait_for(pipeline, &run, GST_MESSAGE_ASYNC_DONE));
        });
    ASSERT_TRUE(run.eos) << run.error;
    // What came after the seek: the buffers of its segment.
    Output after;
    std::size_t at = 0;
    for (const Buffer &b : run.out.buffers) {
      // The new segment starts at the requested time, and the initial one at 0, which no case
      // seeks to, so the start tells the two apart. `at` moves on for skipped buffers too, to stay
      // in step with the joined bytes.
      if (b.segmentStart == c.to) {
        after.bytes.insert(after.bytes.end(), run.out.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           run.out.bytes.begin() + static_cast<std::ptrdiff_t>(at + b.size));
        after.buffers.push_back(b);
      }
      at += b.size;
    }
    ASSERT_FALSE(after.buffers.empty());
    const std::vector<uint8_t> tail(frames.begin() + c.frame * kFrameBytes, frames.end());
    EXPECT_EQ(after.bytes, decode(tail, c.warp));
    // Output begins at the start of the frame, not at the requested time: a seek to 1 s at warp 1
    // gives a first buffer at 44 * 22.5 ms = 990 ms. The reference is a fresh decode of the tail,
    // so decoder history from before the seek would show up as different samples.
    const auto start = static_cast<GstClockTime>(std::llround(static_cast<double>(c.frame * kFrame) * c.warp));
    expect_contiguous(after.buffers, start);
  }
}

// The decoder plays forward only: a reverse seek fails and the stream plays on as before.
TEST_F(GstFileTest, AReverseSeekIsRefused) {
  const std::vector<uint8_t> frames = speech_frames(100);
  const std::string path = file("speech.qkd", frames);
  for (const float warp : {1.0f, 2.0f}) {
    SCOPED_TRACE(warp);
    PipelineRun run;
    run_launch(
        "filesrc location=\"" + path + "\" ! qkdparse ! qkddec warp=" + std::to_string(warp) + " ! appsink name=out",
        &run, [&](GstElement *pipeline) {
          // The seek is tried while paused and carries the flush flag. Had the flush gone through,
          // the prerolled buffer would be lost and the comparison with the full decode below would
          // fail.
          EXPECT_FALSE(gst_element_seek(pipeline, -1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, 0,
                                        GST_SEEK_TYPE_SET, static_cast<gint64>(50 * kFrame)));
        });
    ASSERT_TRUE(run.eos) << run.error;
    EXPECT_EQ(run.out.bytes, decode(frames, warp));
    expect_contiguous(run.out.buffers, 0);
  }
}

// Truncated, random and empty input ends with EOS or an error, never a crash or a hang;
// whatever whole frames there are decode as the tool decodes them.
TEST_F(GstFileTest, DamagedInputEndsCleanly) {
  const std::vector<uint8_t> speech = speech_frames(40);
  std::vector<uint8_t> truncated = speech;
  // Four bytes after 40 whole frames leave a partial frame; the noise below ends with five spare
  // bytes for the same purpose.
  truncated.insert(truncated.end(), {0x11, 0x22, 0x33, 0x44});
  const std::vector<uint8_t> noise = random_bytes(9 * 500 + 5, 7);
  const struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    const char *chain;
    bool truncatedWarning;
  } cases[] = {
      {"truncated", truncated, "qkdparse ! qkddec", true},
      {"truncated-unparsed", truncated, "qkddec", true},
      {"random", noise, "qkdparse ! qkddec", true},
      {"random-unparsed-small-reads", noise, "qkddec", true},
      {"random-warp", noise, "qkdparse ! qkddec warp=4.5", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(std::string(c.name) + ".qkd", c.bytes);
    // The case name switches this on. Reads of 7 bytes are shorter than a 9-byte frame, so the
    // decoder has to put frames together from several buffers without a parser's help.
    const std::string blocks = std::strstr(c.name, "small-reads") != nullptr ? " blocksize=7" : "";
    PipelineRun run;
    run_launch("filesrc location=\"" + path + "\"" + blocks + " ! " + c.chain + " ! appsink name=out", &run);
    ASSERT_TRUE(run.eos) << run.error;
    // Drops the incomplete tail, 364 % 9 = 4 bytes for the truncated speech, since the reference
    // covers whole frames only.
    const std::vector<uint8_t> whole(c.bytes.begin(), c.bytes.end() - static_cast<std::ptrdiff_t>(c.bytes.size() % 9));
    const float warp = std::strstr(c.chain, "warp") != nullptr ? 4.5f : 1.0f;
    EXPECT_EQ(run.out.bytes, decode(whole, warp));
    bool warned = false;
    // Matches the exact warning text, wherever in the pipeline it was posted, so the chains with
    // and without the parser must both use this wording.
    for (const std::string &w : run.warnings) warned = warned || w == "Truncated last frame";
    EXPECT_EQ(warned, c.truncatedWarning);
  }
  // Nothing to decode or encode, or an audio file in place of frames, is an error, not a
  // silent success.
  std::vector<uint8_t> wav = {'R', 'I', 'F', 'F', 0x24, 0x40, 0, 0, 'W', 'A', 'V', 'E'};
  wav.resize(0x4000, 0x55);
  // filesrc gives no audio format, so the capsfilter supplies it to the encoder. The one-byte file
  // below then amounts to half a 16-bit sample.
  const std::string pcm = "capsfilter caps=\"" + std::string(kRawCaps) + "\" ! qkdenc";
  const struct {
    const char *name;
    std::vector<uint8_t> bytes;
    std::string chain;
  } nothing[] = {
      {"empty.qkd", {}, "qkdparse ! qkddec"},
      {"empty.qkd", {}, "qkddec"},
      {"short.qkd", {1, 2, 3, 4, 5}, "qkdparse ! qkddec"},
      {"short.qkd", {1, 2, 3, 4, 5}, "qkddec"},
      {"speech.wav", wav, "qkdparse ! qkddec"},
      {"speech.wav", wav, "qkddec"},
      {"empty.raw", {}, pcm},
      {"half.raw", {7}, pcm},
  };
  for (const auto &c : nothing) {
    SCOPED_TRACE(std::string(c.name) + " " + c.chain);
    PipelineRun run;
    run_launch("filesrc location=\"" + file(c.name, c.bytes) + "\" ! " + c.chain + " ! appsink name=out", &run);
    EXPECT_FALSE(run.error.empty());
    EXPECT_TRUE(run.out.bytes.empty());
  }
}

// --- lost frames ----------------------------------------------------------------------

struct Harness {
  // Owned by this struct and torn down in its destructor, so a Harness must not be copied.
  GstHarness *h;
  // element: a gst-launch description such as "qkddec warp=2"
  Harness(const std::string &element, const char *caps) : h(gst_harness_new_parse(element.c_str())) {
    // Caps have to be set before the first buffer is pushed into the element.
    gst_harness_set_src_caps_str(h, caps);
  }
  ~Harness() { gst_harness_teardown(h); }
  // Takes what is queued at this moment without waiting, so a later call returns just the buffers
  // produced since. The loop ends at the first null.
  Output pull_all() {
    Output out;
    for (GstBuffer *b; (b = gst_harness_try_pull(h)) != nullptr;) {
      out.add(b, nullptr);
      gst_buffer_unref(b);
    }
    return out;
  }
};

// Copies the nine bytes and stamps them by index, so leaving out an index leaves a hole in time:
// frame 15 starts at 337.5 ms whether or not 10 to 14 were sent. Pushing the buffer hands its
// ownership to the harness.
GstBuffer *frame_buffer(const std::vector<uint8_t> &frames, int index, bool discont) {
  GstBuffer *b = gst_buffer_new_memdup(frames.data() + index * kFrameBytes, kFrameBytes);
  GST_BUFFER_PTS(b) = static_cast<GstClockTime>(index) * kFrame;
  GST_BUFFER_DURATION(b) = kFrame;
  if (discont) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DISCONT);
  return b;
}

// A loss shown by a timestamp jump or by a gap event becomes the comfort noise that
// `qkd decode --gap` puts in place of the same frames.
TEST(GstLostFrames, BecomeComfortNoiseAsTheToolsGaps) {
  const std::vector<uint8_t> frames = speech_frames(60);
  enum class Shown { Jump, GapEvent };
  // Losses at the very start and at the very end are shown by gap events, as a timestamp jump
  // needs a frame on both sides of the hole.
  const struct Case {
    long first;
    long count;
    Shown shown;
    float warp;
  } cases[] = {
      {10, 5, Shown::Jump, 1.0f},     {10, 5, Shown::GapEvent, 1.0f}, {0, 3, Shown::GapEvent, 1.0f},
      {40, 1, Shown::Jump, 1.0f},     {55, 5, Shown::GapEvent, 1.0f}, {20, 7, Shown::Jump, 2.5f},
      {20, 7, Shown::GapEvent, 0.6f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ":" + std::to_string(c.count) + (c.shown == Shown::Jump ? " jump" : " gap") +
                 " warp " + std::to_string(c.warp));
    Harness dec("qkddec warp=" + std::to_string(c.warp),
                "audio/x-qkd, parsed=(boolean)true, rate=(int)8000, channels=(int)1");
    for (int i = 0; i < 60; ++i) {
      // For {10, 5} the event covers 112.5 ms from 225 ms on. Frame 15 still arrives afterwards
      // with its later timestamp and the discontinuity flag, so the decoder must count the loss
      // once, not again for the jump.
      if (i == c.first && c.shown == Shown::GapEvent) {
        ASSERT_TRUE(gst_harness_push_event(dec.h, gst_event_new_gap(static_cast<GstClockTime>(i) * kFrame,
                                                                    static_cast<GstClockTime>(c.count) * kFrame)));
      }
      if (i >= c.first && i < c.first + c.count) continue;
      ASSERT_EQ(gst_harness_push(dec.h, frame_buffer(frames, i, i == c.first + c.count)), GST_FLOW_OK);
    }
    // EOS goes in before the pull so that output held back until the end of the stream is
    // collected too.
    ASSERT_TRUE(gst_harness_push_event(dec.h, gst_event_new_eos()));
    const Output out = dec.pull_all();
    EXPECT_EQ(out.bytes, decode(frames, c.warp, {{c.first, c.count}}));
    expect_contiguous(out.buffers, 0);
  }
}

// A loss longer than concealment fills restarts the output at the new time.
TEST(GstLostFrames, ALongLossRestartsTheOutputThere) {
  const std::vector<uint8_t> frames = speech_frames(20);
  Harness dec("qkddec", "audio/x-qkd, parsed=(boolean)true, rate=(int)8000, channels=(int)1");
  for (int i = 0; i < 10; ++i) ASSERT_EQ(gst_harness_push(dec.h, frame_buffer(frames, i, false)), GST_FLOW_OK);
  const Output before = dec.pull_all();
  GstBuffer *late = frame_buffer(frames, 10, true);
  const GstClockTime at = 60 * GST_SECOND;
  // Replaces the time set from the index: ten frames end at 225 ms, and the eleventh now claims to
  // start at 60 s.
  GST_BUFFER_PTS(late) = at;
  ASSERT_EQ(gst_harness_push(dec.h, late), GST_FLOW_OK);
  const Output after = dec.pull_all();
  ASSERT_EQ(before.buffers.size(), 10u);
  ASSERT_FALSE(after.buffers.empty());
  EXPECT_EQ(after.buffers.front().pts, at);
  EXPECT_TRUE(after.buffers.front().discont);
  // No comfort noise for the minute: the frame decodes as the next one would have.
  std::vector<uint8_t> eleven(frames.begin(), frames.begin() + 11 * kFrameBytes);
  const std::vector<uint8_t> reference = decode(eleven);
  // Compares lengths, not samples: eleven frames at warp 1 make 11 * 360 = 3960 bytes, which
  // leaves 360 for the late one. Noise filling the hole would add far more.
  EXPECT_EQ(before.bytes.size() + after.bytes.size(), reference.size());
}

// After a flush (a seek) the decoder starts afresh: the same frames give the same samples
// again, marked as a discontinuity.
TEST(GstLostFrames, AFlushStartsTheDecoderAfresh) {
  const std::vector<uint8_t> frames = speech_frames(20);
  const std::vector<uint8_t> first(frames.begin(), frames.begin() + 10 * kFrameBytes);
  Harness dec("qkddec", "audio/x-qkd, parsed=(boolean)true, rate=(int)8000, channels=(int)1");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      // A flush discards the current segment, so a new one must follow before data is pushed.
      // Timestamps then start again at 0, and decoder state left over from the first round would
      // make the samples differ.
      ASSERT_TRUE(gst_harness_push_event(dec.h, gst_event_new_flush_start()));
      ASSERT_TRUE(gst_harness_push_event(dec.h, gst_event_new_flush_stop(TRUE)));
      GstSegment segment;
      gst_segment_init(&segment, GST_FORMAT_TIME);
      ASSERT_TRUE(gst_harness_push_event(dec.h, gst_event_new_segment(&segment)));
    }
    for (int i = 0; i < 10; ++i) ASSERT_EQ(gst_harness_push(dec.h, frame_buffer(frames, i, false)), GST_FLOW_OK);
    const Output out = dec.pull_all();
    EXPECT_EQ(out.bytes, decode(first));
    ASSERT_FALSE(out.buffers.empty());
    EXPECT_TRUE(out.buffers.front().discont);
    expect_contiguous(out.buffers, 0);
  }
}

// --- qkdenc ---------------------------------------------------------------------------

// Frames of qkdenc equal `qkd encode` of the same samples: with flush (the default) its two
// closing frames of silence, without it `qkd encode --no-flush`.
TEST(GstEncode, FramesMatchTheTool) {
  // Chunk sizes are chosen to fall across frame borders (1000 samples are 5 frames and 100 over),
  // below a frame, and exactly on one. The last case is a single sample, which with flush gives
  // one padded frame and two closing ones.
  const struct Case {
    std::size_t samples;
    bool flush;
    std::size_t chunk;  // samples per input buffer
  } cases[] = {{180 * 50, true, 1000},
               {180 * 50 + 77, true, 77},
               {180 * 50 + 77, false, 4096},
               {180 * 50, false, 180},
               {1, true, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.samples) + (c.flush ? " flush" : " no flush") + " by " + std::to_string(c.chunk));
    std::vector<int16_t> pcm = speech_like(static_cast<int>(c.samples / 180 + 1));
    pcm.resize(c.samples);
    Harness enc(std::string("qkdenc flush=") + (c.flush ? "true" : "false"), kRawCaps);
    for (std::size_t at = 0; at < pcm.size(); at += c.chunk) {
      const std::size_t n = std::min(c.chunk, pcm.size() - at);
      GstBuffer *b = gst_buffer_new_memdup(pcm.data() + at, n * 2);
      GST_BUFFER_PTS(b) = gst_util_uint64_scale(at, GST_SECOND, 8000);
      ASSERT_EQ(gst_harness_push(enc.h, b), GST_FLOW_OK);
    }
    ASSERT_TRUE(gst_harness_push_event(enc.h, gst_event_new_eos()));
    const Output out = enc.pull_all();
    std::vector<int16_t> reference = pcm;
    // Rounds up to whole frames and adds two of silence: 9077 samples become 51 * 180 + 360 =
    // 9540, or 53 frames. Without flush the 77 odd samples stay in the reference, so element and
    // tool must treat the partial frame alike.
    if (c.flush) reference.resize((pcm.size() + 179) / 180 * 180 + 2 * 180, 0);
    EXPECT_EQ(out.bytes, encode(reference));
    expect_contiguous(out.buffers, 0);
    for (const Buffer &b : out.buffers) EXPECT_EQ(b.duration, kFrame);
  }
}

// --- finding and playing .qkd files ---------------------------------------------------

void on_type(GstElement *, guint probability, GstCaps *caps, gpointer user) {
  auto *found = static_cast<std::pair<std::string, int> *>(user);
  found->first = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  found->second = static_cast<int>(probability);
}

// What typefinding makes of a file, as playbin meets it: the type and its probability.
std::pair<std::string, int> find_type(const std::string &path) {
  std::pair<std::string, int> found{"", 0};
  GstElement *pipeline =
      gst_parse_launch(("filesrc location=\"" + path + "\" ! typefind name=tf ! fakesink").c_str(), nullptr);
  if (pipeline == nullptr) return found;
  GstElement *tf = gst_bin_get_by_name(GST_BIN(pipeline), "tf");
  // Connected before the state change, because the type is found on the way to PAUSED. Data of no
  // known type ends in an error instead, which also satisfies wait_for() and leaves the pair at
  // {"", 0}.
  g_signal_connect(tf, "have-type", G_CALLBACK(on_type), &found);
  gst_element_set_state(pipeline, GST_STATE_PAUSED);
  PipelineRun run;
  EXPECT_TRUE(wait_for(pipeline, &run, GST_MESSAGE_ASYNC_DONE));
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(tf);
  gst_object_unref(pipeline);
  return found;
}

TEST_F(GstFileTest, TypefindingByThePaddingBitsAndTheName) {
  const std::vector<uint8_t> speech = speech_frames(302);
  std::vector<uint8_t> badPadding = speech;
  // Sets one bit in the last byte of frame 150, so a check that stopped after the first frames
  // would miss it.
  badPadding[9 * 150 + 8] |= 0x80;
  std::vector<uint8_t> cut = speech;
  cut.pop_back();
  const auto first = [&](int n) { return std::vector<uint8_t>(speech.begin(), speech.begin() + n * kFrameBytes); };
  // The expected probability falls with the number of frames, from LIKELY at 100 to MINIMUM at 3.
  // Length matters as well: one missing byte lowers 302 frames to POSSIBLE, and three frames plus
  // a byte are not recognised. The all-zero file must be turned down too.
  const struct Case {
    const char *name;
    std::vector<uint8_t> data;
    int probability;  // 0: not found as .qkd
  } cases[] = {
      {"300-frames.bin", speech, GST_TYPE_FIND_LIKELY},
      {"100-frames.bin", first(100), GST_TYPE_FIND_LIKELY},
      {"30-frames.bin", first(30), GST_TYPE_FIND_POSSIBLE},
      {"5-frames.bin", first(5), 10},
      {"3-frames.bin", first(3), GST_TYPE_FIND_MINIMUM},
      {"3-frames-and-a-byte.bin", std::vector<uint8_t>(speech.begin(), speech.begin() + 28), 0},
      {"not-whole-frames.bin", cut, GST_TYPE_FIND_POSSIBLE},
      {"a-set-padding-bit.bin", badPadding, 0},
      {"zeros.bin", std::vector<uint8_t>(9 * 300, 0), 0},
      {"random.bin", random_bytes(9 * 300, 3), 0},
      // The content decides, not the name.
      {"random.qkd", random_bytes(9 * 300, 3), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto [type, probability] = find_type(file(c.name, c.data));
    // Another typefinder may claim such data, so the test just requires that the answer is not
    // this type and leaves the probability open.
    if (c.probability == 0) {
      EXPECT_NE(type, "audio/x-qkd");
    } else {
      EXPECT_EQ(type, "audio/x-qkd");
      EXPECT_EQ(probability, c.probability);
    }
  }
}

// playbin and decodebin find the parser and the decoder on their own and play to the end,
// with the tool's samples.
TEST_F(GstFileTest, PlaybinAndDecodebinPlayAFileToTheEnd) {
  const std::vector<uint8_t> frames = speech_frames(120);
  const std::string path = file("speech.qkd", frames);
  const std::vector<uint8_t> reference = decode(frames);
  // Written without spaces because it is used unquoted in a launch line, where a space would end
  // the property. Fixing the sink to the decoder's own format lets the bytes be compared directly.
  const std::string raw = "audio/x-raw,format=S16LE,rate=8000,channels=1";
  {
    PipelineRun run;
    run_launch("filesrc location=\"" + path + "\" ! decodebin ! appsink name=out caps=" + raw, &run);
    ASSERT_TRUE(run.eos) << run.error;
    EXPECT_EQ(run.out.bytes, reference);
  }
  gchar *uri = gst_filename_to_uri(path.c_str(), nullptr);
  ASSERT_NE(uri, nullptr);
  GstElement *playbin = gst_element_factory_make("playbin", nullptr);
  ASSERT_NE(playbin, nullptr);
  // Both sinks are handed to the playbin, which owns them from then on. That is why neither is
  // released here and `sink` must not be used after the playbin is gone.
  GstElement *sink = gst_element_factory_make("appsink", "out");
  GstCaps *caps = gst_caps_from_string(raw.c_str());
  g_object_set(sink, "caps", caps, nullptr);
  gst_caps_unref(caps);
  g_object_set(playbin, "uri", uri, "audio-sink", sink, "video-sink", gst_element_factory_make("fakesink", nullptr),
               nullptr);
  g_free(uri);
  PipelineRun run;
  run_pipeline(playbin, sink, &run);
  gst_object_unref(playbin);
  ASSERT_TRUE(run.eos) << run.error;
  EXPECT_EQ(run.out.bytes, reference);
  // 120 frames of 22.5 ms are 2.7 s, with the same microsecond of margin as in the warp test.
  EXPECT_NEAR(static_cast<double>(run.duration), 120.0 * kFrame, 1e3);
}

}  // namespace
