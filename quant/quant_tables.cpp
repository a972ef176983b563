// Constant quantizer tables. These values define the bitstream.
#include "quant/quant_tables.h"

namespace qkd {

namespace {

// clang-format off
constexpr float kLsfSteps0[32] = {
    51.358425f, 76.09035f,  97.943054f, 116.566986f, 129.43204f, 140.7065f,  152.15958f, 164.13017f,
    176.30103f, 187.84552f, 199.67963f, 212.10187f,  224.68495f, 237.47725f, 251.33388f, 265.66147f,
    280.3809f,  295.36703f, 310.91766f, 327.4777f,   345.5361f,  364.45612f, 384.03708f, 404.6337f,
    427.02417f, 452.30658f, 479.6982f,  512.8276f,   549.87915f, 603.0858f,  684.7268f,  855.15955f};
// Steps from the quantized first LSF. If that is 97.943054 and the second LSF is 200, the step
// sought is 102.06; entry 4 (98.16813) is nearest, and the second LSF becomes 196.11, provided
// this lies below the third. Every step table must ascend, because lsf_quantize stops at the first
// entry whose error grows.
constexpr float kLsfSteps1[32] = {
    31.680872f, 51.28707f,  68.50688f,  84.03709f,  98.16813f,  111.95694f, 125.766655f, 139.06996f,
    152.62935f, 166.44945f, 180.35263f, 194.84532f, 209.48335f, 224.57729f, 240.58337f,  256.59604f,
    273.02673f, 290.5447f,  308.43564f, 326.69925f, 345.5144f,  365.07468f, 385.51685f,  406.72998f,
    429.82642f, 455.57434f, 483.8906f,  516.6994f,  555.4788f,  605.14026f, 673.24963f,  801.9573f};
// Entry 0 is accepted even if it passes the next LSF, so its value is the least distance
// lsf_quantize leaves between these two LSFs. As all steps are positive, the quantized LSFs always
// ascend.
constexpr float kLsfSteps2[32] = {
    64.263954f, 93.49294f,  116.89316f, 137.7679f,  157.78261f, 177.18552f, 196.58563f, 216.17287f,
    236.6584f,  257.09467f, 278.10455f, 299.32913f, 320.7356f,  342.98776f, 365.0512f,  387.98373f,
    411.00906f, 433.04318f, 455.6486f,  478.25897f, 501.2781f,  524.49774f, 549.0752f,  574.04553f,
    600.44257f, 629.5031f,  665.2224f,  710.21155f, 769.61316f, 843.3062f,  958.8327f,  1114.2145f};
constexpr float kLsfSteps3[32] = {
    73.7545f,   111.9906f,  142.33821f, 168.88713f, 193.74207f, 217.43275f, 240.35522f, 262.8492f,
    284.3012f,  305.0381f,  325.22232f, 344.36377f, 363.58282f, 383.40143f, 402.80865f, 422.06442f,
    443.00476f, 464.39978f, 487.17215f, 511.09363f, 536.1725f,  563.3512f,  591.00604f, 623.38806f,
    658.69574f, 696.3003f,  737.2337f,  785.76324f, 838.39044f, 901.8273f,  990.6327f,  1121.5077f};
// From here on the tables have 16 entries, then 8, which makes 4 * 5 + 3 * 4 + 3 * 3 = 41 bits for
// the ten LSF indices.
constexpr float kLsfSteps4[16] = {95.787346f, 150.02533f, 205.81956f, 260.63586f,
                                  312.9144f,  361.19305f, 407.2965f,  454.95715f,
                                  504.73895f, 561.2385f,  628.5579f,  705.4868f,
                                  791.7115f,  890.48553f, 1009.0026f, 1176.9664f};
constexpr float kLsfSteps5[16] = {92.85644f,  140.93011f, 187.3949f,  233.96873f,
                                  279.68353f, 323.2771f,  365.17007f, 408.6743f,
                                  456.0718f,  510.32788f, 574.56067f, 648.2565f,
                                  737.8907f,  842.92444f, 984.4561f,  1195.975f};
constexpr float kLsfSteps6[16] = {118.46636f, 177.88716f, 232.36615f, 283.65692f,
                                  330.44623f, 373.44843f, 416.38812f, 461.05063f,
                                  509.3193f,  563.94104f, 628.6261f,  701.0513f,
                                  782.678f,   880.0426f,  1006.4808f, 1195.6595f};
constexpr float kLsfSteps7[8] = {122.973495f, 207.98709f, 287.15408f, 358.93423f,
                                 434.98935f,  532.70795f, 674.91785f, 912.5349f};
constexpr float kLsfSteps8[8] = {172.44257f, 281.88065f, 369.7658f,  453.90656f,
                                 554.3737f,  684.2807f,  855.3133f,  1147.0659f};
// The largest entries of all ten tables add up to about 10276 Hz, so indices alone do not keep the
// top LSF in band. For that sum lsf_dequantize sets the last LSF to 3900 and pushes the six before
// it down to 3860 through 3660.
constexpr float kLsfSteps9[8] = {108.666855f, 180.2156f,  246.128f,   308.18143f,
                                 376.5828f,   461.6828f,  581.67737f, 755.255f};

// Offset of codebook (class, stage) in AmpShapeCodebookData.
// clang-format on

constexpr int codebook_offset(int cls, int stage) {
  // Codebooks lie back to back, by class and then by stage. With three stages of eight entries,
  // class 7 stage 1 starts at 6 * 240 + 360 + 120 = 1920. The 10 and 15 must equal the vector
  // length used as stride in msvq_sum and msvq_search.
  int offset = 0;
  for (int c = 0; c < cls; ++c) offset += kAmpStages * kAmpEntries * (c >= 6 && c <= 10 ? 15 : 10);
  return offset + stage * kAmpEntries * (cls >= 6 && cls <= 10 ? 15 : 10);
}
// One class past the end gives the total size. This catches a wrong total, but not a different set
// of five classes given length 15, which adds up the same.
static_assert(codebook_offset(kAmpClassCount, 0) == kAmpCodebookValueCount);

}  // namespace

// clang-format off
const float PvLevels[kPvLevelCount] = {
    0.0f,       0.06666667f, 0.13333333f, 0.2f,        0.26666668f, 0.33333334f,
    0.4f,       0.46666667f, 0.5333333f,  0.6f,        0.6666667f,  0.73333335f,
    0.8f,       0.8666667f,  0.93333334f, 1.0f};

// The gaps are uneven, about 0.82 at the bottom, 0.16 near 5 and 0.35 at the top. The negative
// entries show that these are not linear energies like resEnergy.
const float EnergyLevels[kEnergyLevelCount] = {
    -1.4249218f, -0.6010224f, 0.046603892f, 0.58741033f, 0.9535603f, 1.2534847f, 1.5551304f,
    1.8263704f,  2.095708f,   2.3581624f,   2.6476603f,  2.828759f,  2.9883573f, 3.1667707f,
    3.3803682f,  3.592564f,   3.8049915f,   4.0102024f,  4.2032614f, 4.387501f,  4.5641527f,
    4.731277f,   4.8959837f,  5.0549154f,   5.2147107f,  5.3798375f, 5.5544653f, 5.7317924f,
    5.9264736f,  6.142257f,   6.3995786f,   6.7543626f};

// Table 0 holds frequencies, the others distances from the LSF before.
const float *const LsfStepTables[kLpcOrder] = {kLsfSteps0, kLsfSteps1, kLsfSteps2, kLsfSteps3,
                                               kLsfSteps4, kLsfSteps5, kLsfSteps6, kLsfSteps7,
                                               kLsfSteps8, kLsfSteps9};

// Last valid index, not a count: lsf_quantize tries it too, so each value must be its table's
// length minus one.
const int32_t LsfMaxIndex[kLpcOrder] = {31, 31, 31, 31, 15, 15, 15, 7, 7, 7};

// The row is the voicing index, so pvIndex 6, a voicing of 0.4, uses the first of the five rows
// that start with 15.
const AmpClass AmpClassTable[kAmpClassCount] = {
    {10.0f, 20.0f, 3500.0f},                                                     // 0
    {10.0f, 4.0f, 3200.0f},  {10.0f, 4.0f, 3200.0f}, {10.0f, 4.0f, 3200.0f},   // 1..3
    {10.0f, 4.0f, 3200.0f},  {10.0f, 4.0f, 3200.0f},                            // 4..5
    {15.0f, 6.0f, 3200.0f},  {15.0f, 6.0f, 3200.0f}, {15.0f, 6.0f, 3200.0f},   // 6..8
    {15.0f, 6.0f, 3200.0f},  {15.0f, 6.0f, 3200.0f},                            // 9..10
    {10.0f, 4.0f, 3200.0f},  {10.0f, 4.0f, 3200.0f}, {10.0f, 4.0f, 3200.0f},   // 11..13
    {10.0f, 4.0f, 3200.0f},  {10.0f, 4.0f, 3200.0f}};                           // 14..15

// Spells out three stages; a larger kAmpStages would leave null pointers at the end of each row.
#define QKD_CB_ROW(c)                                                        \
  {                                                                          \
    AmpShapeCodebookData + codebook_offset(c, 0),                            \
        AmpShapeCodebookData + codebook_offset(c, 1),                        \
        AmpShapeCodebookData + codebook_offset(c, 2)                         \
  }
// One row is the codebooks argument of msvq_sum and msvq_search. Entry 3 of class 6 stage 2 begins
// 3 * 15 = 45 values after the pointer stored there.
const float *const AmpShapeCodebooks[kAmpClassCount][kAmpStages] = {
    QKD_CB_ROW(0),  QKD_CB_ROW(1),  QKD_CB_ROW(2),  QKD_CB_ROW(3),
    QKD_CB_ROW(4),  QKD_CB_ROW(5),  QKD_CB_ROW(6),  QKD_CB_ROW(7),
    QKD_CB_ROW(8),  QKD_CB_ROW(9),  QKD_CB_ROW(10), QKD_CB_ROW(11),
    QKD_CB_ROW(12), QKD_CB_ROW(13), QKD_CB_ROW(14), QKD_CB_ROW(15)};
#undef QKD_CB_ROW

// clang-format on

}  // namespace qkd
