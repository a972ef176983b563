/*
 * Allocates the record of one frame's parameters, publishes its fields by name and frees it.
 * Freeing does not touch the registry, so nobody may still be using the published values by then.
 */
#include "quant/frame_params.h"

#include "core/alloc.h"
#include "core/registry.h"
#include "core/value_names.h"

namespace qkd {

uint16_t frame_params_create(FrameParams **out, Registry *registry) {
  auto *p = static_cast<FrameParams *>(engine_alloc(sizeof(FrameParams)));
  *out = p;
  // *out has already been set to null here, so a caller can pass it to frame_params_destroy even
  // after a failure.
  if (p == nullptr) return 1;
  if (registry != nullptr) frame_params_publish(p, registry);
  return 0;
}

void frame_params_publish(FrameParams *p, Registry *registry) {
  // The record works without its published names, so failures are not checked.
  value_publish_array(registry, p->amplitudes, REG_ELEM_FLOAT32, kHarmonics, kValueAmplitudes);
  value_publish_constant(registry, kLpcOrder, kValueLpcOrder);
  value_publish_array(registry, p->lpc, REG_ELEM_FLOAT32, kLpcOrder, kValueLpc);
  value_publish_single(registry, &p->pv, REG_ELEM_FLOAT32, kValuePv);
  value_publish_single(registry, &p->pitch, REG_ELEM_FLOAT32, kValuePitch);
  value_publish_single(registry, &p->resEnergy, REG_ELEM_FLOAT32, kValueResEnergy);
}

uint16_t frame_params_destroy(FrameParams **p) {
  // Since the pointer is nulled below, a second call ends here.
  if (p == nullptr || *p == nullptr) return 0;
  engine_free(*p);
  *p = nullptr;
  return 0;
}

}  // namespace qkd
