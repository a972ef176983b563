// The provisional, rule-made amplitude-shape codebooks the codec had before
// training: the baseline the training tool reports its figures against.
#pragma once

#include "quant/quant_tables.h"

extern const float ProvisionalShapeCodebookData[qkd::kAmpCodebookValueCount];
