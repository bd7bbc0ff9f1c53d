#pragma once

// What the sink must receive for a tone: the synthesised buffer as bytes.

#include "tone/Tone.h"

#include <QByteArray>
#include <QMetaType>

Q_DECLARE_METATYPE(FrequencyChoice)

inline QByteArray toneBytes(FrequencyChoice choice)
{
    ToneBuffer b;
    synthesizeTone(choice, b);
    return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}
