#include "tone/Playback.h"

Playback::Playback(WaveOutDevice& device, ToneMemory memory) : device_(device), memory_(memory) {}

Playback::~Playback()
{
    releaseToneStream();
}

void Playback::Timer1Timer(ToneHost& host)
{
    const std::optional<FrequencyChoice> choice = host.selectedFrequency();
    if (!choice)
        return;

    // Only the first tick changes the interval (and so restarts the timer); later ones leave it running.
    host.setTickInterval(kTickIntervalMs);

    // The previous tone finished long ago (2 s of sound in a 4.1 s period).
    releaseToneStream();

    const WAVEFORMATEX format = ToneFormat();
    auto stream = std::make_unique<ToneStream>();
    // The result is not examined: a stream that cannot be opened keeps a null handle and stays silent.
    device_.waveOutOpen(&stream->device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL);

    stream->buffer = std::unique_ptr<ToneBuffer, ToneBufferDeleter>(
        static_cast<ToneBuffer*>(memory_.allocate(format.nAvgBytesPerSec, 2)), ToneBufferDeleter{memory_.release});
    if (stream->buffer) {
        synthesizeTone(*choice, *stream->buffer);

        stream->header.lpData = reinterpret_cast<char*>(stream->buffer->data());
        stream->header.dwBufferLength = format.nAvgBytesPerSec * 2;
        stream->header.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
        stream->header.dwLoops = 1;

        device_.waveOutPrepareHeader(stream->device, &stream->header, kWaveHeaderSize);
        device_.waveOutWrite(stream->device, &stream->header, kWaveHeaderSize);
    }
    // Without a buffer there is nothing to play; the open stream is still held and released as usual.
    held_ = std::move(stream);
    heldDue_ = tick::current ? std::optional(tick::current->due) : std::nullopt;
}

void Playback::withdrawToneNotYetDue()
{
    if (!held_ || !heldDue_ || tick::Clock::now() >= *heldDue_)
        return;
    // Whole or not at all: a tone the device may already have begun to send on plays to its end.
    if (!held_->device || device_.waveOutWithdraw(held_->device))
        releaseToneStream();
}

void Playback::releaseToneStream()
{
    if (!held_)
        return;
    std::unique_ptr<ToneStream> stream = std::move(held_);
    device_.waveOutReset(stream->device);
    device_.waveOutUnprepareHeader(stream->device, &stream->header, kWaveHeaderSize);
    device_.waveOutClose(stream->device);
    stream->buffer.reset();
}
