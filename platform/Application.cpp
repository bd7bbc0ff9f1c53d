#include "platform/Application.h"

#include "platform/Fonts.h"
#include "platform/WindowHints.h"

#include <QIcon>
#include <QMessageBox>
#include <QTimer>

TApplication* Application = nullptr;

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    Application = this;
    // Only the main window's close ends the program; hiding the last visible window does not.
    setQuitOnLastWindowClosed(false);
    setApplicationName(QStringLiteral("verumina"));
    setDesktopFileName(QStringLiteral("org.verumina.verumina"));
}

TApplication::~TApplication()
{
    // The windows go in the reverse order of their creation, before Qt itself shuts down.
    for (auto it = forms_.rbegin(); it != forms_.rend(); ++it)
        delete it->data();
    forms_.clear();
    if (Application == this)
        Application = nullptr;
}

void TApplication::Initialize()
{
    installFontSubstitutes();
    setWindowIcon(applicationIcon());
}

void TApplication::setTitle(const QString& title)
{
    // Kept for the error boxes only: as Qt's display name it would be appended to every window title.
    title_ = title;
}

void TApplication::Run()
{
    if (mainForm_)
        mainForm_->show();
    exec();
}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleException(std::current_exception());
        return false;
    }
}

void TApplication::HandleException(std::exception_ptr exception)
{
    try {
        std::rethrow_exception(exception);
    } catch (const EAbort&) {
        // Silent by design.
    } catch (const Exception& e) {
        ShowException(e);
    } catch (const std::exception& e) {
        showErrorBox(tr("予期しないエラーが発生しました。\n%1").arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        showErrorBox(tr("予期しないエラーが発生しました。"));
    }
}

void TApplication::ShowException(const Exception& exception)
{
    showErrorBox(exception.Message());
}

void TApplication::showErrorBox(const QString& text)
{
    QMessageBox box(QMessageBox::Critical, title_, text, QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

void PostQuit(int exitCode)
{
    // Queued like a message: the loop ends only after the handler that posted it has returned.
    QTimer::singleShot(0, qApp, [exitCode] { QCoreApplication::exit(exitCode); });
}
