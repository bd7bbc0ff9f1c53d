#pragma once

// The program's three windows, each created once at start-up and owned by the application.

#include "app/Unit1.h"
#include "info/Unit2.h"
#include "info/Unit3.h"

extern TForm1* Form1;
extern TForm2* Form2;
extern TForm3* Form3;
