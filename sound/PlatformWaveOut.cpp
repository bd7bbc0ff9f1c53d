#include "platform/WaveOut.h"

#ifdef _WIN32
#include "platform/WinmmWaveOut.h"

WaveOutDevice& platformWaveOut()
{
    return WinmmWaveOut::instance();
}
#else
#include "platform/PulseWaveOut.h"

WaveOutDevice& platformWaveOut()
{
    return PulseWaveOut::instance();
}
#endif
