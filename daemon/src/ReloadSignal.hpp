#pragma once

namespace kelnod {

// SIGHUP, the order to read the configuration again, as a descriptor the main
// loop polls beside its sockets. The signal is blocked in every thread (call
// block() before any thread starts) and read from a signalfd, so it never
// interrupts a ZeroMQ call: the socket layer takes an interrupted call for
// the order to stop, which SIGINT and SIGTERM alone give.
class ReloadSignal {
public:
    // Blocks SIGHUP in the calling thread, and so in every thread it starts.
    static void block();

    ReloadSignal();
    ~ReloadSignal();
    ReloadSignal(const ReloadSignal&) = delete;
    ReloadSignal& operator=(const ReloadSignal&) = delete;

    int descriptor() const { return fd; }
    // Consumes what made the descriptor ready (the selector's handler).
    void consume();
    // True once after one or more SIGHUPs were consumed.
    bool takeOrder();

private:
    int fd = -1;
    bool ordered = false;
};

}  // namespace kelnod
