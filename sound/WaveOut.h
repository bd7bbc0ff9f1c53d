#pragma once

// A small wave-output API in the shape the tone engine was written against: an opaque device handle, a
// format record, a buffer header and six operations. The engine gets it through WaveOutDevice so that
// tests can record every call; platformWaveOut() plays it: natively on PipeWire (PipeWireWaveOut) where
// PipeWire serves audio, otherwise through libpulse (PulseWaveOut) on PulseAudio or PipeWire's pulse
// server (ServerChoice decides), and on Windows through winmm (WinmmWaveOut), where the handle, records
// and constants are the system's own.

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <mmsystem.h>

#else

#include <cstdint>

using UINT = unsigned int;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using DWORD_PTR = std::uintptr_t;
using MMRESULT = UINT;

// An open stream; each implementation derives its own and knows its handles apart from anything else.
struct WaveStream {
    virtual ~WaveStream() = default;
};
using HWAVEOUT = WaveStream*; // null: no open stream

inline constexpr UINT WAVE_MAPPER = static_cast<UINT>(-1); // "any device that can play the format"
inline constexpr DWORD CALLBACK_NULL = 0;                   // no completion notice
inline constexpr WORD WAVE_FORMAT_PCM = 1;
inline constexpr DWORD WHDR_BEGINLOOP = 4;
inline constexpr DWORD WHDR_ENDLOOP = 8;
// Set by the layer while a header is prepared; the caller never sets it.
inline constexpr DWORD WHDR_PREPARED = 2;

inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_NODRIVER = 6;
inline constexpr MMRESULT MMSYSERR_NOMEM = 7;
inline constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT WAVERR_BADFORMAT = 32;
inline constexpr MMRESULT WAVERR_UNPREPARED = 34;

struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};

struct WAVEHDR {
    char* lpData;
    DWORD dwBufferLength;
    DWORD dwBytesRecorded;
    DWORD_PTR dwUser;
    DWORD dwFlags;
    DWORD dwLoops;
};

static_assert(sizeof(void*) != 8 || sizeof(WAVEHDR) == 32, "the header record is 32 bytes on 64-bit targets");

#endif

// The engine passes this as the header size with every header call. It must be the record's own size:
// Windows' header has two more fields (48 bytes on 64 bits) and refuses a shorter one.
inline constexpr UINT kWaveHeaderSize = sizeof(WAVEHDR);

class WaveOutDevice {
public:
    virtual ~WaveOutDevice() = default;

    // On success *phwo names an open stream in the given format; on failure it is left null, and every
    // later call with a null handle does nothing.
    virtual MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                                 DWORD_PTR dwInstance, DWORD fdwOpen) = 0;
    virtual MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) = 0;
    // Returns at once; the buffer starts playing straight away and plays once.
    virtual MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) = 0;
    // Stops playback at once.
    virtual MMRESULT waveOutReset(HWAVEOUT hwo) = 0;
    // After it the layer no longer reads the header or its buffer.
    virtual MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) = 0;
    virtual MMRESULT waveOutClose(HWAVEOUT hwo) = 0;

    // Takes back a buffer written ahead of its time (see waveOutLeadMs) if none of it can have been sent
    // on to the sound card yet, and says so: then nothing of it sounds, and the stream can be reset
    // and closed in silence. One that may have begun on its way is left to play whole, and false
    // comes back: a tone cut short is a click. A layer that plays a buffer as it is written has
    // nothing to take back.
    virtual bool waveOutWithdraw(HWAVEOUT) { return false; }

    // How long before a buffer is to sound the layer wants it written, to start it exactly then. A write
    // made from a timer tick sounds when the tick was due, if the tick ran this much early (see
    // sound/TickTime.h); otherwise this much after. 0: a buffer sounds as it is written.
    virtual unsigned waveOutLeadMs() const { return 0; }
};

// The device this platform plays on, made on first use and kept for the process's lifetime.
WaveOutDevice& platformWaveOut();
