#include "quant/frame_params.h"

#include "core/alloc.h"
#include "core/registry.h"
#include "core/value_names.h"

namespace qkd {

namespace {
float *alloc_floats(int n) { return static_cast<float *>(engine_alloc(sizeof(float) * n)); }

void free_floats(float *&p) {
  if (p != nullptr) {
    engine_free(p);
    p = nullptr;
  }
}
}  // namespace

uint16_t frame_params_create(FrameParams **out, Registry *registry) {
  auto *p = static_cast<FrameParams *>(engine_alloc(sizeof(FrameParams)));
  *out = p;
  if (p == nullptr) return 1;
  if ((p->amplitudes = alloc_floats(kHarmonics)) == nullptr) return 1;
  if ((p->lsf = alloc_floats(kLpcOrder)) == nullptr) return 1;
  if ((p->lpcPoly = alloc_floats(kLpcOrder + 1)) == nullptr) return 1;
  if ((p->lpc = alloc_floats(kLpcOrder)) == nullptr) return 1;

  if (registry != nullptr) {
    // The record works without its published names, so failures are not checked.
    value_publish_array(registry, p->amplitudes, REG_ELEM_FLOAT32, kHarmonics, kValueAmplitudes);
    value_publish_constant(registry, kLpcOrder, kValueLpcOrder);
    value_publish_array(registry, p->lpc, REG_ELEM_FLOAT32, kLpcOrder, kValueLpc);
    value_publish_single(registry, &p->pv, REG_ELEM_FLOAT32, kValuePv);
    value_publish_single(registry, &p->pitch, REG_ELEM_FLOAT32, kValuePitch);
    value_publish_single(registry, &p->resEnergy, REG_ELEM_FLOAT32, kValueResEnergy);
  }
  return 0;
}

uint16_t frame_params_destroy(FrameParams **p) {
  if (p == nullptr || *p == nullptr) return 0;
  FrameParams *fp = *p;
  free_floats(fp->amplitudes);
  free_floats(fp->lsf);
  free_floats(fp->lpcPoly);
  free_floats(fp->lpc);
  engine_free(fp);
  *p = nullptr;
  return 0;
}

}  // namespace qkd
