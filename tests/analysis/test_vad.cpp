#include <gtest/gtest.h>

#include <cmath>

#include "analysis/vad.h"
#include "core/alloc.h"

using namespace qkd;

namespace {

struct Vad {
  VadState *s = nullptr;
  Vad() { EXPECT_EQ(vad_state_create(&s), 0); }
  ~Vad() { vad_state_destroy(&s); }
  std::pair<int, int> update(float e, float ratio) {
    int16_t active = -1, allowed = -1;
    vad_update(s, e, ratio, &active, &allowed);
    return {active, allowed};
  }
};

TEST(Vad, InitialState) {
  Vad v;
  EXPECT_EQ(v.s->prevLevelDb, 50.0f);
  EXPECT_EQ(v.s->speechLevel, 70.0f);
  EXPECT_EQ(v.s->noiseLevel, 50.0f);
  EXPECT_EQ(v.s->prevDecision, 1);
  EXPECT_EQ(v.s->dynamicRange, 20.0f);
  EXPECT_EQ(v.s->frameCount, 0);
}

TEST(Vad, FirstFrameBelowThresholdStartsTheHangover) {
  Vad v;
  auto [active, allowed] = v.update(1e5f, 0.0f);  // 50 dB against a threshold of 54
  EXPECT_EQ(active, 1);
  EXPECT_EQ(allowed, 1);
  EXPECT_EQ(v.s->prevDecision, 0);
  EXPECT_EQ(v.s->hangover, 31);
  EXPECT_NEAR(v.s->dynamicRange, 20.0f, 1e-5f);
  EXPECT_FLOAT_EQ(v.s->prevLevelDb, 50.0f);
  EXPECT_EQ(v.s->frameCount, 1);
  EXPECT_EQ(v.s->allowHangover, 1);
}

TEST(Vad, HangoverLengthFollowsTheDynamicRange) {
  struct Case {
    float range, speech, noise;
    int activeFrames;  // frames still marked active, the frame of the stop included
  };
  const Case cases[] = {
      {15.0f, 65.0f, 50.0f, 39},  // m <= 15: 40
      {20.0f, 70.0f, 50.0f, 31},  // in between: 62.5 - 1.5 m = 32
      {40.0f, 90.0f, 50.0f, 9},   // m >= 35: 10
  };
  for (const Case &c : cases) {
    Vad v;
    // Past the warm-up, speech just ended, levels steady.
    v.s->frameCount = 5;
    v.s->prevDecision = 1;
    v.s->prevLevelDb = 0.0f;
    v.s->dynamicRange = c.range;
    v.s->speechLevel = c.speech;
    v.s->noiseLevel = c.noise;
    int active = 0;
    for (int f = 0; f < 60; ++f) {
      // 0 dB, correlation between the thresholds: levels do not move.
      if (v.update(1.0f, 0.6f).first == 1) {
        ++active;
      } else {
        break;
      }
    }
    EXPECT_EQ(active, c.activeFrames) << c.range;
    EXPECT_EQ(v.update(1.0f, 0.6f).first, 0);
  }
}

TEST(Vad, LevelDropIsSeenOneFrameLate) {
  Vad v;
  EXPECT_EQ(v.update(1e8f, 0.0f).first, 1);  // 80 dB
  EXPECT_EQ(v.s->prevDecision, 1);
  v.update(0.0f, 0.0f);  // silence, but the previous level still counts
  EXPECT_EQ(v.s->prevDecision, 1);
  v.update(0.0f, 0.0f);
  EXPECT_EQ(v.s->prevDecision, 0);
}

TEST(Vad, VoicingAllowedHangsOverFiveFrames) {
  Vad v;
  v.update(1e8f, 0.0f);  // raised directly by the decision
  v.update(0.0f, 0.0f);  // still a decision of 1 (level drop seen late)
  EXPECT_EQ(v.s->allowHangover, 0);
  for (int f = 0; f < 5; ++f) EXPECT_EQ(v.update(0.0f, 0.0f).second, 1) << f;
  EXPECT_EQ(v.update(0.0f, 0.0f).second, 0);
  EXPECT_EQ(v.update(0.0f, 0.0f).second, 0);
  // A strong correlation with enough range raises it again without speech.
  v.s->dynamicRange = 30.0f;
  EXPECT_EQ(v.update(0.0f, 0.9f).second, 1);
  EXPECT_EQ(v.s->allowHangover, 0);
}

TEST(Vad, SilenceKeepsTheLevelsFinite) {
  Vad v;
  for (int f = 0; f < 10; ++f) EXPECT_EQ(v.update(0.0f, 0.0f).first, 1);  // hangover
  EXPECT_TRUE(std::isinf(v.s->prevLevelDb));
  EXPECT_EQ(v.s->speechLevel, 70.0f);  // -inf dB never raises it
  EXPECT_TRUE(std::isfinite(v.s->noiseLevel));
  EXPECT_GE(v.s->noiseLevel, 50.0f);  // nor pulls the noise level down
  EXPECT_TRUE(std::isfinite(v.s->dynamicRange));
}

TEST(Vad, CreateReportsOutOfMemory) {
  VadState *s = nullptr;
  engine_alloc_fail_at(1);
  EXPECT_EQ(vad_state_create(&s), 1);
  engine_alloc_fail_at(0);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(vad_state_destroy(&s), 0);
}

}  // namespace
