#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kelnod {

// Tells a service manager (systemd, Type=notify) how the node is doing, by
// the datagram protocol on $NOTIFY_SOCKET: READY=1, RELOADING=1, STOPPING=1,
// and WATCHDOG=1 at half the period the manager asked for in $WATCHDOG_USEC.
// Without NOTIFY_SOCKET every call does nothing. The protocol is a datagram
// of "NAME=value" lines, so it needs no library; a failed send is reported
// once and never stops the node.
class ServiceNotifier {
public:
    using Clock = std::chrono::steady_clock;

    // Reads the environment and takes NOTIFY_SOCKET, WATCHDOG_USEC and
    // WATCHDOG_PID out of it, so that settings scripts do not speak for the node.
    ServiceNotifier();
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    void ready() { send("READY=1\nSTATUS=serving"); }
    void reloading();
    void stopping() { send("STOPPING=1"); }

    // Sends WATCHDOG=1 when due; returns how long the main loop may wait
    // before the next one is due, `longest` at most.
    std::chrono::milliseconds keepAliveWhenDue(std::chrono::milliseconds longest);

private:
    void send(const std::string& text);

    int fd = -1;
    std::string address;  // a path, or "@name" for the abstract namespace
    std::optional<Clock::duration> keep_alive_every;
    Clock::time_point next_keep_alive;
    bool failure_reported = false;
};

}  // namespace kelnod
