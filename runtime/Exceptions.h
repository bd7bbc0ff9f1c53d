#pragma once

// The program's exception classes: an Exception carries a message for the error box; an EAbort is the
// silent kind that unwinds a handler without telling the user anything.

#include <QString>

#include <exception>

class Exception : public std::exception {
public:
    explicit Exception(QString message = {}) : message_(std::move(message)), utf8_(message_.toUtf8()) {}
    const QString& Message() const noexcept { return message_; }
    const char* what() const noexcept override { return utf8_.constData(); }

private:
    QString message_;
    QByteArray utf8_;
};

class EAbort : public Exception {
public:
    using Exception::Exception;
};
