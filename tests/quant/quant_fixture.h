// A registry with a FrameParams record and a QuantizerState in it, as an engine instance holds them.
#pragma once

#include <gtest/gtest.h>

#include "core/registry.h"
#include "quant/frame_params.h"
#include "quant/quantizer_state.h"

using namespace qkd;

struct QuantInstance {
  Registry *registry = nullptr;
  FrameParams *params = nullptr;
  QuantizerState *state = nullptr;

  QuantInstance() {
    registry = registry_create();
    EXPECT_NE(registry, nullptr);
    EXPECT_EQ(frame_params_create(&params, registry), 0);
    EXPECT_EQ(quantizer_create(&state, registry), 0);
  }
  ~QuantInstance() {
    registry_destroy(registry);
    quantizer_destroy(&state);
    frame_params_destroy(&params);
  }
  QuantInstance(const QuantInstance &) = delete;
  QuantInstance &operator=(const QuantInstance &) = delete;
};
