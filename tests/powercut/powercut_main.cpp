// The power-cut run (see PowercutRun.hpp), for minutes:
//
//   kelno_powercut [cuts] [drop|torn|lying] [seed]
//   kelno_powercut --startup
//
// Defaults: 1000 cuts, drop, a seed from the clock (printed). The cuts are
// shared out among a plain single node, a reliable single node and the
// reliable chain (a quarter, a quarter, a half). Exit status 0 when every
// check held, or, with lying, when the run reported the losses a disk that
// lies about its syncs must cause; 1 otherwise; 2 on a usage error.
// --startup measures the start-up after a cut with 0, 10,000 and 100,000
// messages kept, on a plain and on a reliable node.
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "ChildProcess.hpp"
#include "PowercutRun.hpp"

using kelno_powercut::CutMode;
using kelno_powercut::PowercutOptions;

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--startup") {
        if (const auto why = kelno_powercut::PowercutMount::unavailable()) {
            std::cerr << "kelno_powercut: no power-cut file system can be mounted here: " << *why
                      << std::endl;
            return 1;
        }
        signal(SIGPIPE, SIG_IGN);
        kelno_test::kill_children_on_interrupt();
        for (const bool reliable : {false, true}) {
            for (const long kept : {0L, 10000L, 100000L}) {
                kelno_powercut::startup_after_cut(kept, reliable, std::cout);
            }
        }
        return 0;
    }
    const int cuts = argc > 1 ? std::atoi(argv[1]) : 1000;
    const std::string mode_text = argc > 2 ? argv[2] : "drop";
    const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
    const bool mode_known = mode_text == "drop" || mode_text == "torn" || mode_text == "lying";
    if (argc > 4 || cuts < 4 || !mode_known) {
        std::cerr << "kelno_powercut [cuts (at least 4)] [drop|torn|lying] [seed]" << std::endl;
        return 2;
    }
    if (const auto why = kelno_powercut::PowercutMount::unavailable()) {
        std::cerr << "kelno_powercut: no power-cut file system can be mounted here: " << *why
                  << std::endl;
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    kelno_test::kill_children_on_interrupt();
    const CutMode mode = mode_text == "torn"    ? CutMode::torn
                         : mode_text == "lying" ? CutMode::lying
                                                : CutMode::drop;
    struct Part {
        PowercutOptions::Scenario scenario;
        bool reliable;
        int cuts;
    };
    const Part parts[] = {{PowercutOptions::Scenario::single, false, cuts / 4},
                          {PowercutOptions::Scenario::single, true, cuts / 4},
                          {PowercutOptions::Scenario::chain, true, cuts - 2 * (cuts / 4)}};
    bool all_held = true;
    long lost = 0;
    std::string lines;
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        PowercutOptions options;
        options.scenario = parts[i].scenario;
        options.reliable = parts[i].reliable;
        options.cuts = parts[i].cuts;
        options.mode = mode;
        options.seed = seed != 0 ? seed + i : 0;
        try {
            const auto summary = kelno_powercut::run_powercut(options, std::cout);
            all_held = all_held && summary.held();
            lost += summary.lost;
            lines += "  " + kelno_powercut::summary_line(summary) + "\n";
        } catch (const std::exception& error) {
            std::cout << "FAILED: " << error.what() << std::endl;
            all_held = false;
        }
    }
    std::cout << "\npower-cut run, mode " << mode_text << ":\n" << lines;
    if (mode == CutMode::lying) {
        std::cout << (lost > 0 ? "lying disk: losses reported, as they must be"
                               : "FAILED: a disk that lies about its syncs lost nothing; the "
                                 "simulation is broken")
                  << std::endl;
        return lost > 0 ? 0 : 1;
    }
    std::cout << (all_held ? "power cuts passed" : "power cuts failed") << std::endl;
    return all_held ? 0 : 1;
}
