// The reference for memory and start-up: the smallest Qt Widgets window with what the main window
// shows, in the same font (IPA P Gothic, 12 px). Not used by the program.

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    QFont font(QStringLiteral("IPAPGothic"));
    font.setPixelSize(12);
    window.setFont(font);
    window.setWindowTitle(QStringLiteral(u"参照"));
    auto* radio = new QRadioButton(QStringLiteral(u"10 Hz"), &window);
    radio->setGeometry(16, 16, 100, 16);
    radio->setChecked(true);
    auto* button = new QPushButton(QStringLiteral(u"再生"), &window);
    button->setGeometry(136, 32, 59, 35);
    auto* label = new QLabel(QStringLiteral(u"ヴェルミナ"), &window);
    label->setGeometry(16, 72, 120, 16);
    window.resize(229, 102);
    window.show();
    return app.exec();
}
