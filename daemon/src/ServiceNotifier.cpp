/*
 * Speaks the service manager's notification protocol over a Unix datagram socket. The constructor
 * takes the socket path and watchdog period from the environment and removes all three variables.
 * reloading() stamps RELOADING=1 with the monotonic time, and keepAliveWhenDue() sends WATCHDOG=1
 * on schedule while bounding the main loop's wait. send() builds the address and sends one
 * datagram, reporting only its first failure.
 */
#include "ServiceNotifier.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Console.hpp"
#include "Settings.hpp"

namespace kelnod {

namespace {

// The manager's watchdog period, when it asked for one and for this process.
std::optional<ServiceNotifier::Clock::duration> watchdog_period() {
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (usec == nullptr) return std::nullopt;
    // A period meant for another process (the variable inherited) is not ours.
    if (const char* pid = std::getenv("WATCHDOG_PID")) {
        const auto value = parse_whole_number(pid, 1);
        if (!value || *value != ::getpid()) return std::nullopt;
    }
    const auto micros = parse_whole_number(usec, 1);
    if (!micros) return std::nullopt;
    return std::chrono::microseconds(*micros);
}

}  // namespace

ServiceNotifier::ServiceNotifier() {
    const char* socket_path = std::getenv("NOTIFY_SOCKET");
    // Only an absolute path, or an "@" name that fits in sun_path, is used; anything else leaves
    // fd at -1, so every send does nothing.
    if (socket_path != nullptr && (socket_path[0] == '/' || socket_path[0] == '@') &&
        std::strlen(socket_path) < sizeof(sockaddr_un::sun_path)) {
        address = socket_path;
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) report(std::string("NOTIFY_SOCKET: no socket: ") + std::strerror(errno));
        if (const auto period = watchdog_period()) {
            // Half the period, as the manager asks: a late wake-up still makes it.
            keep_alive_every = *period / 2;
            next_keep_alive = Clock::now();
        }
    }
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
}

ServiceNotifier::~ServiceNotifier() {
    if (fd >= 0) ::close(fd);
}

void ServiceNotifier::reloading() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Taken from CLOCK_MONOTONIC, the clock MONOTONIC_USEC is read against, with seconds and
    // nanoseconds folded into microseconds.
    const long long micros = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(micros));
}

std::chrono::milliseconds ServiceNotifier::keepAliveWhenDue(std::chrono::milliseconds longest) {
    if (!keep_alive_every) return longest;
    const auto now = Clock::now();
    if (now >= next_keep_alive) {
        send("WATCHDOG=1");
        next_keep_alive = now + *keep_alive_every;
    }
    // Rounded up, so the loop does not wake just before the keep-alive is due.
    return std::min(longest, std::chrono::ceil<std::chrono::milliseconds>(next_keep_alive - now));
}

void ServiceNotifier::send(const std::string& text) {
    if (fd < 0) return;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, address.data(), address.size());
    // "@" names the abstract namespace, whose names begin with a zero byte.
    if (address[0] == '@') to.sun_path[0] = '\0';
    // The length covers only the name's bytes, with no terminating zero, as an abstract name's
    // length is taken exactly as given.
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    ssize_t sent;
    do {
        sent = ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&to), length);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0 || failure_reported) return;
    failure_reported = true;
    report("NOTIFY_SOCKET " + address + ": cannot tell the service manager (" +
           std::strerror(errno) + "); the node goes on, reported once");
}

}  // namespace kelnod
