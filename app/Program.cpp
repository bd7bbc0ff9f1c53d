#include "app/Program.h"

#include "app/DesktopServices.h"
#include "app/Forms.h"
#include "runtime/Application.h"

TForm2* Form2 = nullptr;
TForm3* Form3 = nullptr;

int runProgram(TApplication& application)
{
    try {
        application.Initialize();
        application.setTitle(QStringLiteral("ヴェルミナ"));
        application.CreateForm(Form1);
        // Seen by the desktop from the first window on, until the loop has ended.
        DesktopServices desktop(*Form1);
        application.CreateForm(Form2);
        application.CreateForm(Form3);
        application.Run();
    } catch (const Exception& exception) {
        application.ShowException(exception);
    } catch (...) {
        // Anything else becomes an error box without text.
        try {
            throw Exception();
        } catch (const Exception& exception) {
            application.ShowException(exception);
        }
    }
    return 0;
}
