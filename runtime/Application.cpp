#include "runtime/Application.h"

#include "desktop/ApplicationIcon.h"
#include "desktop/Fonts.h"

#include <QIcon>
#include <QIconEngine>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QTimer>

TApplication* Application = nullptr;

namespace {

// A style's icon, read from the style when it is first drawn or measured.
class StyleIconEngine final : public QIconEngine {
public:
    StyleIconEngine(QStyle* style, QStyle::StandardPixmap which) : style_(style), which_(which) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().pixmap(size, 1.0, mode, state);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        return icon().pixmap(size / scale, scale, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return icon().availableSizes(mode, state);
    }
    bool isNull() override { return false; }
    QString key() const override { return QStringLiteral("verumina.StyleIcon"); }
    QIconEngine* clone() const override { return new StyleIconEngine(*this); }

private:
    const QIcon& icon()
    {
        if (!read_ && style_) {
            icon_ = style_->standardIcon(which_);
            read_ = true;
        }
        return icon_;
    }

    QPointer<QStyle> style_;
    QStyle::StandardPixmap which_;
    QIcon icon_;
    bool read_ = false;
};

// The desktop's style as it is, except that the menu bar's overflow button gets its icon only when
// it is drawn. The menu bar asks for that icon as it is made; reading it from Qt's resources makes
// the image reader load every image plugin there is (GIF, JPEG and the rest, with their libraries)
// to find one that knows the data, and in these fixed-size windows the menu always fits, so the
// button never shows.
class Style final : public QProxyStyle {
public:
    QIcon standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const override
    {
        if (which == SP_ToolBarHorizontalExtensionButton || which == SP_ToolBarVerticalExtensionButton)
            return QIcon(new StyleIconEngine(baseStyle(), which));
        return QProxyStyle::standardIcon(which, option, widget);
    }
};

} // namespace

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
    setStyle(new Style);
    installFontSubstitutes();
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
    // Only now: a window being made is given the application's icon first and then its own, and
    // the main window has its own, so set earlier every image of it would go to the window system
    // twice, a third of a megabyte each time, before the window could appear.
    setWindowIcon(applicationIcon());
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
    if (windowIcon().isNull()) // an error before the main window was shown
        setWindowIcon(applicationIcon());
    QMessageBox box(QMessageBox::Critical, title_, text, QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

void PostQuit(int exitCode)
{
    // Queued like a message: the loop ends only after the handler that posted it has returned.
    QTimer::singleShot(0, qApp, [exitCode] { QCoreApplication::exit(exitCode); });
}
