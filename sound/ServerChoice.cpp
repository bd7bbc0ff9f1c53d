/*
 * Picks one of two wave-output backends, native or pulse, at each open and sends every later call
 * on a handle to the backend that opened it. waveOutOpen asks choose(), which looks at an
 * environment override, then at a choice already settled, then probes for running servers. The
 * result of the open feeds back: a success can settle the choice for later opens, and a pulse open
 * without a driver lets PipeWire be considered next time. The owners_ map ties a handle to its
 * backend from open to close.
 */
#include "sound/ServerChoice.h"

#include "sound/PipeWireSurvey.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using server_choice::Backend;

// Only shows that something listens on the socket: it connects and hangs up without exchanging a
// message. With PIPEWIRE_REMOTE unset and XDG_RUNTIME_DIR at /run/user/1000, it tries
// /run/user/1000/pipewire-0.
bool server_choice::pipewireAnswers()
{
    const char* name = std::getenv("PIPEWIRE_REMOTE");
    if (!name || !*name)
        name = "pipewire-0";
    std::string path;
    if (name[0] == '/') {
        path = name;
    } else {
        const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
        if (!dir || !*dir)
            dir = std::getenv("XDG_RUNTIME_DIR");
        if (!dir || !*dir)
            return false;
        path = std::string(dir) + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, since the copy below takes the terminating null along: with a
    // 108-byte sun_path, 107 characters is the longest path that fits.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return answers;
}

bool server_choice::pulseAudioDaemonRuns()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return false;
    std::ifstream pidFile(std::string(runtime) + "/pulse/pid");
    long pid = 0;
    if (!(pidFile >> pid) || pid <= 0)
        return false;
    // A pid file can outlast its daemon and the number can pass to another process, so the
    // process's own name decides.
    std::ifstream name("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    return std::getline(name, comm) && comm == "pulseaudio";
}

ServerChoice::ServerChoice(WaveOutDevice& native, WaveOutDevice& pulse) : native_(native), pulse_(pulse) {}

// Defined here, where PipeWireSurvey is a complete type, as destroying survey_ requires.
ServerChoice::~ServerChoice() = default;

Backend ServerChoice::choose()
{
    // Cleared at every open, so a native open forced by the variable does not settle the choice.
    pipewireServesAudio_ = false;
    const char* forced = std::getenv("VERUMINA_AUDIO");
    if (forced && std::strcmp(forced, "pipewire") == 0)
        return Backend::Native;
    if (forced && std::strcmp(forced, "pulse") == 0)
        return Backend::Pulse;
    if (settled_)
        return *settled_;

    // A named pulse server, or the user's PulseAudio: a PipeWire beside it carries video, not sound.
    const char* pulseServer = std::getenv("PULSE_SERVER");
    const bool pulseFirst = (pulseServer && *pulseServer) || server_choice::pulseAudioDaemonRuns();
    // Pulse goes first until one of its opens has returned MMSYSERR_NODRIVER; it also remains the
    // choice when no PipeWire socket answers.
    if ((pulseFirst && !pulseFailed_) || !server_choice::pipewireAnswers())
        return Backend::Pulse;

    // The round trip runs on the survey's thread. A daemon that did not answer the last one is not
    // waited for again: its answer, if it comes, decides the open after this one.
    if (!survey_)
        survey_ = std::make_unique<PipeWireSurvey>();
    // Asked before start() and with no wait, so it tells of the previous survey; it sets how long
    // the new one is waited for.
    const bool answeredBefore = survey_->answer(std::chrono::milliseconds(0)) != PipeWireSurvey::Answer::NoAnswer;
    survey_->start();
    switch (survey_->answer(answeredBefore ? kSurveyWait : std::chrono::milliseconds(0))) {
    case PipeWireSurvey::Answer::Audio:
        pipewireServesAudio_ = true;
        return Backend::Native;
    case PipeWireSurvey::Answer::None:
        // No answer yet from a daemon that accepted the connection: most likely the desktop's sound
        // server, as it was taken to be before the survey; the answer decides the next open.
        return Backend::Native;
    case PipeWireSurvey::Answer::NoAudio:
    case PipeWireSurvey::Answer::NoAnswer:
        break;
    }
    return Backend::Pulse;
}

WaveOutDevice& ServerChoice::device(Backend backend) const
{
    return backend == Backend::Native ? native_ : pulse_;
}

WaveOutDevice* ServerChoice::ownerOf(HWAVEOUT hwo) const
{
    const auto it = owners_.find(hwo);
    return it == owners_.end() ? nullptr : it->second;
}

MMRESULT ServerChoice::waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                                   DWORD_PTR dwInstance, DWORD fdwOpen)
{
    const Backend backend = choose();
    WaveOutDevice& chosen = device(backend);
    const MMRESULT result = chosen.waveOutOpen(phwo, uDeviceID, pwfx, dwCallback, dwInstance, fdwOpen);
    if (result == MMSYSERR_NOERROR && phwo && *phwo)
        owners_[*phwo] = &chosen;
    // Once settled, a failed open changes nothing here: the same backend is tried again next time.
    if (settled_)
        return result;
    if (result == MMSYSERR_NOERROR && (backend == Backend::Pulse || pipewireServesAudio_)) {
        settled_ = backend;
        survey_.reset();
    } else if (result == MMSYSERR_NODRIVER && backend == Backend::Pulse) {
        pulseFailed_ = true;
    }
    return result;
}

MMRESULT ServerChoice::waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    WaveOutDevice* owner = ownerOf(hwo);
    return owner ? owner->waveOutPrepareHeader(hwo, pwh, cbwh) : MMSYSERR_INVALHANDLE;
}

MMRESULT ServerChoice::waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    WaveOutDevice* owner = ownerOf(hwo);
    return owner ? owner->waveOutWrite(hwo, pwh, cbwh) : MMSYSERR_INVALHANDLE;
}

MMRESULT ServerChoice::waveOutReset(HWAVEOUT hwo)
{
    WaveOutDevice* owner = ownerOf(hwo);
    return owner ? owner->waveOutReset(hwo) : MMSYSERR_INVALHANDLE;
}

MMRESULT ServerChoice::waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    WaveOutDevice* owner = ownerOf(hwo);
    return owner ? owner->waveOutUnprepareHeader(hwo, pwh, cbwh) : MMSYSERR_INVALHANDLE;
}

MMRESULT ServerChoice::waveOutClose(HWAVEOUT hwo)
{
    WaveOutDevice* owner = ownerOf(hwo);
    if (!owner)
        return MMSYSERR_INVALHANDLE;
    // Forgotten whatever the close returns: a backend may delete the handle, and a later one could
    // get the same address.
    owners_.erase(hwo);
    return owner->waveOutClose(hwo);
}

bool ServerChoice::waveOutWithdraw(HWAVEOUT hwo)
{
    WaveOutDevice* owner = ownerOf(hwo);
    // A handle without an owner reports false, so the caller does not take its tone as withdrawn.
    return owner && owner->waveOutWithdraw(hwo);
}

// Both backends want their tones the same time ahead; asked before the first open.
unsigned ServerChoice::waveOutLeadMs() const
{
    return std::max(native_.waveOutLeadMs(), pulse_.waveOutLeadMs());
}
