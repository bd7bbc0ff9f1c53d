#pragma once

// The three tones, their one PCM format and the synthesis of two seconds of each.

#include "sound/WaveOut.h"

#include <array>
#include <cstddef>
#include <cstdint>

enum class FrequencyChoice { MidAlpha, Alpha3, Alpha1 };

// Period of the sine in samples; the tone plays at 8000 / period Hz.
constexpr int periodOf(FrequencyChoice choice)
{
    switch (choice) {
    case FrequencyChoice::MidAlpha: return 800;
    case FrequencyChoice::Alpha3: return 666; // 12.012 Hz: a whole number of samples per period
    case FrequencyChoice::Alpha1: return 1000;
    }
    return 800;
}

inline constexpr std::size_t kToneBytes = 16000; // two seconds at 8000 bytes per second

using ToneBuffer = std::array<std::uint8_t, kToneBytes>;

// The format record of every stream, built field by field so that the derived values follow from the
// constants: block alignment from channels and width, byte rate from alignment and rate.
WAVEFORMATEX ToneFormat();

// Writes sample n of the chosen tone to byte n for every n; keeps no state, every buffer starts at phase 0.
void synthesizeTone(FrequencyChoice choice, ToneBuffer& buffer);
