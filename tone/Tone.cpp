#include "tone/Tone.h"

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
    const int period = periodOf(choice);
    const double step = 360.0 / period; // degrees per sample
    for (std::size_t n = 0; n < buffer.size(); ++n) {
        const int m = static_cast<int>(n % static_cast<std::size_t>(period));
        const double degrees = m * step;
        const double radians = degrees * (1.0 / 180.0) * std::numbers::pi;
        const double level = std::sin(radians) * 128.0 + 127.5;
        // Truncation toward zero: levels from -0.5 up to 1 all give 0, never a wrapped 255.
        const int sample = static_cast<int>(level);
        buffer[n] = static_cast<std::uint8_t>(sample & 0xFF);
    }
}
