#include "app/Program.h"
#include "platform/Application.h"

int main(int, char** argv)
{
    // The program takes no command line: Qt sees the program's name and nothing else.
    int argc = 1;
    char* arguments[] = {argv[0], nullptr};
    TApplication application(argc, arguments);
    return runProgram(application);
}
