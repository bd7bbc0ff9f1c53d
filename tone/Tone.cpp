#include "tone/Tone.h"

#include <algorithm>
#include <cmath>
#include <numbers>

WAVEFORMATEX ToneFormat()
{
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.wBitsPerSample = 8;
    format.nBlockAlign = static_cast<WORD>(format.nChannels * format.wBitsPerSample / 8);
    format.nSamplesPerSec = 8000;
    format.nAvgBytesPerSec = format.nBlockAlign * format.nSamplesPerSec;
    format.cbSize = 0;
    return format;
}

void synthesizeTone(FrequencyChoice choice, ToneBuffer& buffer)
{
    // Sample n depends only on n modulo the period, so one period is computed and the rest copied: the
    // same bytes for a fraction of the sines.
    const std::size_t period = static_cast<std::size_t>(periodOf(choice));
    const double step = 360.0 / static_cast<double>(period); // degrees per sample
    const std::size_t first = std::min(period, buffer.size());
    for (std::size_t m = 0; m < first; ++m) {
        const double degrees = static_cast<double>(m) * step;
        const double radians = degrees * (1.0 / 180.0) * std::numbers::pi;
        const double level = std::sin(radians) * 128.0 + 127.5;
        // Truncation toward zero: levels from -0.5 up to 1 all give 0, never a wrapped 255.
        const int sample = static_cast<int>(level);
        buffer[m] = static_cast<std::uint8_t>(sample & 0xFF);
    }
    for (std::size_t n = first; n < buffer.size(); ++n)
        buffer[n] = buffer[n - period];
}
