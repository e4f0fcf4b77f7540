#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "PowercutMount.hpp"

namespace kelno_powercut {

// Power cuts under the nodes' store files, each file on a kelno_powercut_fs
// of its own. Before most cuts a freeze is armed on one of the node's next
// disk operations, so the power goes while the node is inside a commit; the
// node is killed (SIGKILL), its disk cut, mounted again, and the node started.
//   single:   one node, flooded with messages routed to a name nobody polls
//             (so kept) while acknowledgements remove some; plain, or
//             reliable (kelno.chain.reliable) as `reliable` says
//   chain:    reliable top <- mid <- leaf; each node sends to both others;
//             one node cut at a time, sometimes two at once
// The oracle: every message whose receipt its sender got is still kept
// (single) or published on the node it names (chain); on the chain none is
// published twice there; on a plain node no confirmed removal comes back
// (a reliable node may bring one back: counted); every start succeeds; no
// store file is moved aside (so on a torn cut SQLite's recovery sufficed).
struct PowercutOptions {
    enum class Scenario { single, chain };
    Scenario scenario = Scenario::single;
    bool reliable = false;  // single only: the chain is always reliable
    int cuts = 20;
    CutMode mode = CutMode::drop;
    std::uint64_t seed = 0;  // 0: from the clock; printed
};

struct PowercutSummary {
    std::string name;  // "single plain", "single reliable", "chain"
    int cuts = 0;
    int frozen = 0;                 // cuts that froze a node inside a disk operation
    long acknowledged = 0;          // messages whose receipt the sender got
    long lost = 0;                  // of those, neither kept nor delivered
    long doubled = 0;               // chain: published twice on their node
    long resurrected = 0;           // confirmed removals handed out again
    int failed_starts = 0;          // starts that did not answer
    int moved_aside = 0;            // store files moved aside at a start
    double start_p50_s = 0, start_max_s = 0;
    long kept_at_max_start = 0;     // messages loaded by the slowest start
    long kept_max = 0;              // the most messages any start loaded
    std::uint64_t seed = 0;
    // Whether the oracle held (with lying, the caller expects it not to).
    bool held() const;
    // The same but for the copies published twice (see the README on the
    // republication window).
    bool lostNothing() const;
};

// Runs one scenario; progress and the figures go to `out`.
PowercutSummary run_powercut(const PowercutOptions& options, std::ostream& out);

// A node with `kept` messages in its store file is cut and started again:
// the seconds from its start to its channeler answering (printed to `out`).
double startup_after_cut(long kept, bool reliable, std::ostream& out);

// The figures as one line of the report.
std::string summary_line(const PowercutSummary& summary);

}  // namespace kelno_powercut
