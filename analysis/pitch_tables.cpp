// Filter coefficients of the pitch tracker's front end.
#include "analysis/pitch.h"

namespace qkd {

// Fourth-order high-pass: no DC gain, within 0.5 dB of unity above 120 Hz,
// more than 18 dB down below 80 Hz.
const float HighpassCoefs[9] = {
    0.8966984f,  -3.584562f, 5.3757277f,  -3.584562f,  0.8966984f,  // b0..b4
    -3.7907722f, 5.396825f,  -3.4197028f, 0.81372434f,              // a1..a4
};

// Third-order low-pass ahead of the decimation to 4000 Hz: unity at DC,
// flat to 1100 Hz, at least 15 dB down above 1800 Hz.
const float LowpassCoefs[7] = {
    0.13209632f, 0.16441597f, 0.16441597f, 0.13209632f,  // b0..b3
    -1.0045757f, 0.75391006f, -0.1563097f,               // a1..a3
};

}  // namespace qkd
