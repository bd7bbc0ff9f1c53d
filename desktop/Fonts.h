#pragma once

class QWidget;

// The windows ask for the Windows Japanese faces by name. Where those are not installed, maps them to
// proportional Japanese faces that are; an installed original still wins. Safe to call more than once.
void installFontSubstitutes();

// Every window draws its text 12 pixels high. A .ui file can only say points, so this is applied
// after setupUi, to the form and to every child that carries a font of its own.
inline constexpr int kCharacterHeight = 12;
void setCharacterHeight(QWidget *form, int pixels = kCharacterHeight);
