// The names under which the engine publishes values and hooks in an instance's
// registry. Observers look them up by these texts, so they are part of the
// interface: change none.
#pragma once

namespace qkd {

// Hooks.
inline constexpr char kHookPreDecode[] = "pre decode";
inline constexpr char kHookPostDecode[] = "post decode";
inline constexpr char kHookPostUnquan[] = "post unquan";
inline constexpr char kHookPostEncode[] = "post encode";
inline constexpr char kHookPostQuan[] = "post quan";
inline constexpr char kHookPostCalcResAmps[] = "post calc res amps kd";

// Frame parameters.
inline constexpr char kValuePitch[] = "pitch";
inline constexpr char kValuePv[] = "pv";
inline constexpr char kValueResEnergy[] = "resEnergy";
inline constexpr char kValueAmplitudes[] = "amplitudes";
inline constexpr char kValueLpc[] = "lpc";
inline constexpr char kValueLpcOrder[] = "lpc order";

// Quantizer limits.
inline constexpr char kValueMinPitch[] = "min pitch";
inline constexpr char kValueMaxPitch[] = "max pitch";
inline constexpr char kValueMaxHarmonics[] = "max harmonics";

// Instance constants and flags.
inline constexpr char kValueRate[] = "rate";
inline constexpr char kValueFrameLength[] = "frame length";
inline constexpr char kValueEnergy[] = "energy";
inline constexpr char kValueWriteFlag[] = "write flag";

}  // namespace qkd
