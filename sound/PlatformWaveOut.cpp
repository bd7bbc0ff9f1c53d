#include "sound/WaveOut.h"

#ifdef _WIN32
#include "sound/WinmmWaveOut.h"

WaveOutDevice& platformWaveOut()
{
    return WinmmWaveOut::instance();
}
#else
#include "sound/PulseWaveOut.h"

WaveOutDevice& platformWaveOut()
{
    return PulseWaveOut::instance();
}
#endif
