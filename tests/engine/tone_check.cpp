// Drives the tone engine the way the main window does, without a window:
//   tone_check bytes FILE   writes two seconds of each choice, as synthesised, to FILE, in table order
//   tone_check play         plays one tone of each choice through the platform's device, a tick apart
//   tone_check refused      an open that fails leaves a null handle, and calls with it do nothing
// Exit code 0 on success. scripts/test-windows compares the bytes and the sound server's capture.

#include "sound/WaveOut.h"
#include "tone/Playback.h"
#include "tone/Tone.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr FrequencyChoice kChoices[] = {FrequencyChoice::MidAlpha, FrequencyChoice::Alpha3,
                                        FrequencyChoice::Alpha1};

struct OneChoice final : ToneHost {
    FrequencyChoice choice = FrequencyChoice::Alpha3;
    std::optional<FrequencyChoice> selectedFrequency() const override { return choice; }
    void setTickInterval(unsigned) override {}
};

int writeBytes(const char* path)
{
    std::FILE* out = std::fopen(path, "wb");
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    bool ok = true;
    for (FrequencyChoice choice : kChoices) {
        static ToneBuffer buffer;
        synthesizeTone(choice, buffer);
        ok = ok && std::fwrite(buffer.data(), 1, buffer.size(), out) == buffer.size();
    }
    ok = std::fclose(out) == 0 && ok;
    return ok ? 0 : 1;
}

int play()
{
    OneChoice host;
    Playback playback(platformWaveOut());
    for (FrequencyChoice choice : kChoices) {
        host.choice = choice;
        playback.Timer1Timer(host);
        if (!playback.heldStream() || !playback.heldStream()->device) {
            std::fprintf(stderr, "the device did not open\n");
            return 1;
        }
        // The next tick releases this tone, long after its two seconds have played.
        std::this_thread::sleep_for(std::chrono::milliseconds(kTickIntervalMs));
    }
    playback.releaseToneStream();
    return 0;
}

int refused()
{
    WaveOutDevice& device = platformWaveOut();
    WAVEFORMATEX format = ToneFormat();
    format.wFormatTag = 0x7777; // no device plays this
    HWAVEOUT handle = reinterpret_cast<HWAVEOUT>(std::uintptr_t{1});
    if (device.waveOutOpen(&handle, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL) == MMSYSERR_NOERROR) {
        std::fprintf(stderr, "an unplayable format was accepted\n");
        return 1;
    }
    if (handle) {
        std::fprintf(stderr, "a failed open left a handle\n");
        return 1;
    }
    static ToneBuffer buffer;
    WAVEHDR header{};
    header.lpData = reinterpret_cast<char*>(buffer.data());
    header.dwBufferLength = DWORD(buffer.size());
    const MMRESULT results[] = {device.waveOutPrepareHeader(handle, &header, kWaveHeaderSize),
                                device.waveOutWrite(handle, &header, kWaveHeaderSize),
                                device.waveOutReset(handle),
                                device.waveOutUnprepareHeader(handle, &header, kWaveHeaderSize),
                                device.waveOutClose(handle)};
    for (MMRESULT result : results) {
        if (result != MMSYSERR_INVALHANDLE) {
            std::fprintf(stderr, "a call with a null handle answered %u\n", unsigned(result));
            return 1;
        }
    }
    return header.dwFlags == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "bytes") == 0)
        return writeBytes(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "play") == 0)
        return play();
    if (argc == 2 && std::strcmp(argv[1], "refused") == 0)
        return refused();
    std::fprintf(stderr, "usage: tone_check bytes FILE | play | refused\n");
    return 2;
}
