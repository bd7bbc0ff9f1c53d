#pragma once

// Answers the error boxes that appear while it watches: records what each showed and presses its OK
// button, so a test can run code that blocks in a modal box.

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <vector>

struct ErrorBoxSeen {
    QString text;
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
    bool okOnly = false;
    bool applicationModal = false;
};

class ErrorBoxWatcher {
public:
    ErrorBoxWatcher()
    {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            ErrorBoxSeen seen;
            seen.text = box->text();
            seen.title = box->windowTitle();
            seen.icon = box->icon();
            seen.buttons = int(box->buttons().size());
            seen.okOnly = box->standardButtons() == QMessageBox::Ok;
            seen.applicationModal = box->windowModality() == Qt::ApplicationModal;
            boxes.push_back(seen);
            if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                ok->click();
            else
                box->close();
        });
        timer_.start();
    }

    std::vector<ErrorBoxSeen> boxes;

private:
    QTimer timer_;
};
