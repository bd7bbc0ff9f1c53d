#pragma once

// What the tone tests share: the bytes a sink must receive for a tone, a window stand-in with a fixed
// choice, and one data row per choice.

#include "tone/Playback.h"
#include "tone/Tone.h"

#include <QByteArray>
#include <QMetaType>
#include <QTest>

#include <optional>

Q_DECLARE_METATYPE(FrequencyChoice)

inline QByteArray toneBytes(FrequencyChoice choice)
{
    ToneBuffer b;
    synthesizeTone(choice, b);
    return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}

// The main window as the tick sees it: a choice that a test sets, and an interval nobody reads.
struct FixedChoiceHost : ToneHost {
    FrequencyChoice choice = FrequencyChoice::Alpha3;
    std::optional<FrequencyChoice> selectedFrequency() const override { return choice; }
    void setTickInterval(unsigned) override {}
};

// A "choice" column with one row for each of the three frequencies.
inline void addEveryChoice()
{
    QTest::addColumn<FrequencyChoice>("choice");
    QTest::newRow("MidAlpha") << FrequencyChoice::MidAlpha;
    QTest::newRow("Alpha3") << FrequencyChoice::Alpha3;
    QTest::newRow("Alpha1") << FrequencyChoice::Alpha1;
}
