#include "sound/WaveOut.h"

#ifdef _WIN32
#include "sound/WinmmWaveOut.h"

WaveOutDevice& platformWaveOut()
{
    return WinmmWaveOut::instance();
}
#else
#include "sound/PipeWireWaveOut.h"
#include "sound/PulseWaveOut.h"
#include "sound/ServerChoice.h"

// The backend is chosen at the first open, not while the program starts: the sound server may come up
// after the program, and nothing plays before the first tick.
WaveOutDevice& platformWaveOut()
{
    static ServerChoice device(PipeWireWaveOut::instance(), PulseWaveOut::instance());
    return device;
}
#endif
