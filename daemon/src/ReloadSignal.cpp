/*
 * Turns SIGHUP into a readable, non-blocking signalfd for the main loop. block() masks the signal
 * so that it stays pending, the constructor opens a descriptor for that same set, consume() drains
 * it into one flag, and takeOrder() hands that flag out once and clears it.
 */
#include "ReloadSignal.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <kelnou/Exception.hpp>

namespace kelnod {

namespace {

sigset_t hangup_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void ReloadSignal::block() {
    const sigset_t set = hangup_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ReloadSignal::ReloadSignal() {
    const sigset_t set = hangup_set();
    fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        throw kelnou::GeneralException(std::string("SIGHUP cannot be watched: ") +
                                       std::strerror(errno));
    }
}

ReloadSignal::~ReloadSignal() {
    if (fd >= 0) ::close(fd);
}

void ReloadSignal::consume() {
    signalfd_siginfo info{};
    // Several SIGHUPs before the loop looks are one order to reload.
    while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) ordered = true;
}

bool ReloadSignal::takeOrder() {
    const bool taken = ordered;
    ordered = false;
    return taken;
}

}  // namespace kelnod
