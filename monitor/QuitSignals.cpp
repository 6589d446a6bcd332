// signalfd: the signals arrive as reads on the GUI thread, so nothing runs in a signal handler.
#include "QuitSignals.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// Both block() and the constructor take their set from here, because a signal read through the
// descriptor must also be blocked: unblocked, it would take its default action and end the
// process.
sigset_t quitSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void QuitSignals::block() {
    sigset_t set = quitSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

QuitSignals::QuitSignals() {
    sigset_t set = quitSet();
    fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0) return;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        signalfd_siginfo info{};
        bool quit = false;
        // The descriptor is non-blocking, so the loop empties the queue and stops when read fails
        // with EAGAIN; SIGINT and SIGTERM pending together give two log lines and one quit.
        while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            qDebug() << "Quit on signal" << info.ssi_signo;
            quit = true;
        }
        if (quit) QCoreApplication::quit();
    });
}

QuitSignals::~QuitSignals() {
    if (fd_ >= 0) close(fd_);
}
