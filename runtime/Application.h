#pragma once

// The application object: owns the program's windows (the first created is the main window), runs the
// message loop, and reports every exception that escapes an event handler or a timer tick in an error
// box, after which the loop goes on.

#include "runtime/Exceptions.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <exception>
#include <functional>
#include <vector>

class TApplication : public QApplication {
    Q_OBJECT

public:
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    void Initialize();
    QString Title() const { return title_; }
    void setTitle(const QString& title);

    // Builds a window of class T, owned by the application; the first one is the main window and is
    // shown by Run(), the others stay hidden. Later windows are children of the main one, so that they
    // minimise and restore with it.
    template <typename T> void CreateForm(T*& reference)
    {
        T* form = new T(mainForm_);
        forms_.emplace_back(form);
        if (!mainForm_)
            mainForm_ = form;
        reference = form;
        if (formCreated)
            formCreated(form);
    }
    QWidget* MainForm() const { return mainForm_; }

    // Shows the main window and dispatches events until a quit message arrives.
    void Run();

    // The error box: the message, the title as caption, one OK button, the stop icon, modal to the
    // whole application. Returns once it has been dismissed.
    void ShowException(const Exception& exception);
    // What the loop does with an exception that escaped a handler.
    void HandleException(std::exception_ptr exception);

    bool notify(QObject* receiver, QEvent* event) override;

    // Called after each CreateForm; tests use it to fail start-up at a chosen point.
    std::function<void(QWidget*)> formCreated;

private:
    void showErrorBox(const QString& text);

    QString title_;
    QPointer<QWidget> mainForm_;
    std::vector<QPointer<QWidget>> forms_;
};

extern TApplication* Application;

// Runs an event handler of the program's own. An exception that escapes it is handed to the application
// right here, so that it never unwinds through Qt's frames, which are not exception-safe (notify() is
// only the last line of defence).
template <typename Handler> void invokeHandler(Handler&& handler) noexcept
{
    try {
        handler();
    } catch (...) {
        if (Application)
            Application->HandleException(std::current_exception());
    }
}

// Ends the message loop with the given exit code once the current handler has returned. (Not named
// after the Windows call it stands for: with <windows.h> in sight, a call would quietly bind to that.)
void PostQuit(int exitCode);
