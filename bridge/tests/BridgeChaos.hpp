#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>

namespace kelno_test {

// Faults under traffic both ways: a three-server cluster, one bridge, the
// reliable chain top <- mid with store files. A client of mid sends up, the
// data centre publishes for mid, while the faults happen: a NATS server
// killed (SIGKILL) and started again, the bridge killed and restarted, the
// top node killed and restarted, the whole cluster stopped (SIGSTOP) for
// 10 s. At the end every message mid acknowledged must be in the stream
// once, and every message JetStream acknowledged must have reached mid's
// subscriber once.
struct BridgeChaosOptions {
    // Scripted: each fault once, in the order above, then the checks.
    // Otherwise `events` faults at random for `duration` (and until done).
    bool scripted = true;
    std::chrono::seconds duration{180};
    int events = 12;
    // 0: taken from the clock; printed, so a failure can be replayed.
    std::uint64_t seed = 0;
};

// Progress and the summary go to `out`; true when every check held.
bool run_bridge_chaos(const BridgeChaosOptions& options, std::ostream& out);

}  // namespace kelno_test
