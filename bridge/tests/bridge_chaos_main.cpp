// The bridge's chaos run (see BridgeChaos.hpp) with random faults, for minutes:
//
//   kelno_bridge_chaos [seconds] [events] [seed]
//
// Defaults: 180 s, 12 faults, a seed from the clock (printed, so a failed
// run can be replayed). Exit status 0 when every check holds, 1 otherwise.
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "BridgeChaos.hpp"
#include "ChildProcess.hpp"

int main(int argc, char** argv) {
    kelno_test::BridgeChaosOptions options;
    options.scripted = false;
    if (argc > 1) options.duration = std::chrono::seconds(std::atol(argv[1]));
    if (argc > 2) options.events = std::atoi(argv[2]);
    if (argc > 3) options.seed = std::strtoull(argv[3], nullptr, 10);
    if (argc > 4 || options.duration.count() < 1 || options.events < 0) {
        std::cerr << "kelno_bridge_chaos [seconds (at least 1)] [events] [seed]" << std::endl;
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // Ctrl-C leaves no process behind.
    kelno_test::kill_children_on_interrupt();
    bool ok = false;
    try {
        ok = kelno_test::run_bridge_chaos(options, std::cout);
    } catch (const std::exception& error) {
        std::cout << "FAILED: " << error.what() << "\nbridge chaos failed" << std::endl;
    }
    return ok ? 0 : 1;
}
