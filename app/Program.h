#pragma once

class TApplication;

// Start-up, the message loop and the end of the program. Always returns 0: an exception that escapes
// start-up is shown in the error box and ends the program like a normal close.
int runProgram(TApplication& application);
