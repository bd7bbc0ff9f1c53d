#pragma once

#include <QByteArray>
#include <QTemporaryFile>

#include <cstdio>

#include <unistd.h>

// Everything written to stdout and stderr while it lives (libpulse would write to either).
class OutputCapture {
public:
    OutputCapture()
    {
        file_.open();
        fflush(stdout);
        fflush(stderr);
        savedOut_ = dup(1);
        savedErr_ = dup(2);
        dup2(file_.handle(), 1);
        dup2(file_.handle(), 2);
    }
    QByteArray finish()
    {
        fflush(stdout);
        fflush(stderr);
        dup2(savedOut_, 1);
        dup2(savedErr_, 2);
        close(savedOut_);
        close(savedErr_);
        file_.seek(0);
        return file_.readAll();
    }

private:
    QTemporaryFile file_;
    int savedOut_ = -1, savedErr_ = -1;
};
