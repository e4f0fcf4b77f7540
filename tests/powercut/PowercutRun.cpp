/*
 * Runs power-cut scenarios against kelnod nodes whose store files live on PowercutMount disks, and
 * reports a PowercutSummary. run_powercut seeds one mt19937_64, from options.seed or the clock,
 * and hands it to run_single (one node fed by a KeptMessageSender) or run_chain (three reliable
 * nodes in a chain, tracked by ChainTraffic). Both loop options.cuts times: Cutter may arm a
 * freeze, then kills the chosen nodes, cuts their disks and restarts them while StartTimes records
 * how long each start took; afterwards the runs count lost, returned and doubled messages.
 * startup_after_cut measures a single restart with a given number of kept messages.
 */
#include "PowercutRun.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <array>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "DaemonProcess.hpp"
#include "KeptMessageSender.hpp"
#include "LocalClient.hpp"
#include "RawPeer.hpp"

#include <zmq.h>

namespace kelno_powercut {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelno_test::DaemonOptions;
using kelno_test::DaemonProcess;
using kelno_test::Frames;

// Cutter picks one of these four with random() % 4.
const char* const freeze_points[] = {"write", "truncate", "before-sync", "after-sync"};

// For example, fixed(1.234, 2) gives "1.23".
std::string fixed(double value, int digits) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(digits);
    text << value;
    return text.str();
}

// Start-up times after the cuts, with the messages each start loaded.
class StartTimes {
public:
    void note(double seconds, long kept) { starts.emplace_back(seconds, kept); }
    void fill(PowercutSummary& summary) {
        // With no starts the summary's start fields are left as they are.
        if (starts.empty()) return;
        std::vector<double> sorted;
        for (const auto& start : starts) sorted.push_back(start.first);
        std::sort(sorted.begin(), sorted.end());
        // The element at size / 2 of the sorted times: with four starts, the third smallest.
        summary.start_p50_s = sorted[sorted.size() / 2];
        // Pairs compare seconds first and kept count second, so among equal times the one with
        // more kept messages is taken.
        const auto slowest = std::max_element(starts.begin(), starts.end());
        summary.start_max_s = slowest->first;
        summary.kept_at_max_start = slowest->second;
        for (const auto& start : starts) summary.kept_max = std::max(summary.kept_max, start.second);
    }

private:
    std::vector<std::pair<double, long>> starts;
};

// "Store: <path>, N messages loaded" of the latest start.
long loaded_count(const std::string& out) {
    // The last occurrence wins; in "Store: /m/store.db, 120 messages loaded" the last ", " before
    // it starts "120 messages", which atol reads as 120. No such line gives 0.
    const auto at = out.rfind("messages loaded");
    if (at == std::string::npos) return 0;
    const auto comma = out.rfind(", ", at);
    return comma == std::string::npos ? 0 : std::atol(out.c_str() + comma + 2);
}

// One node on a disk of its own, cut and started again as a unit.
struct PoweredNode {
    // disk is declared before daemon, so it is mounted before the node starts and its store path
    // exists.
    PoweredNode(const std::string& name, std::optional<std::string> upstream, CutMode mode,
                std::uint64_t seed, const std::string& settings)
        : disk(mode, seed),
          daemon(DaemonOptions{name, std::move(upstream), 1,
                               "kelno.store.path=" + disk.file("store.db") + "\n" + settings}) {}

    // Members are destroyed in reverse order, so the daemon ends before its disk is unmounted.
    PowercutMount disk;
    DaemonProcess daemon;
};

// The common part of every cut. Arms a freeze (most of the time) on one of
// the nodes, lets `traffic` run, and when the node froze or the traffic is
// done, kills every node of `cut`, cuts their disks and starts them again.
class Cutter {
public:
    Cutter(std::mt19937_64& random, PowercutSummary& summary, std::ostream& out)
        : random(random), summary(summary), out(out) {}

    // Arms a freeze on `node` three times in four; true when armed.
    bool arm(PoweredNode& node) {
        if (random() % 4 == 0) return false;
        // random() % 6 is 0 to 5, so the freeze comes at the 1st to 6th operation at that point.
        node.disk.arm(freeze_points[random() % 4], 1 + static_cast<int>(random() % 6));
        return true;
    }

    // False when a node did not start again (the run ends). `before_start`
    // runs for each node between its end and its new start.
    bool cut(const std::vector<PoweredNode*>& nodes, bool armed,
             const std::function<void(PoweredNode&)>& before_start = {}) {
        // Counted first, so trace markers and messages below carry the number of this cut.
        ++summary.cuts;
        // Only the front node may have been armed; 0 ms takes the answer from what it has printed
        // so far.
        if (armed && nodes.front()->disk.waitFrozen(0ms)) ++summary.frozen;
        // Every node of the cut is killed before any disk is cut, as in one site losing power.
        for (PoweredNode* node : nodes) node->daemon.process().signal(SIGKILL);
        for (PoweredNode* node : nodes) {
            if (const char* trace = std::getenv("KELNO_POWERCUT_TRACE")) {
                std::ofstream(std::string(trace) + "-" + node->daemon.nodeName() + ".log",
                              std::ios::app)
                    << node->daemon.process().out() << node->daemon.process().err()
                    << "=== cut " << summary.cuts << "\n";
            }
            // The node's exit is awaited only after its disk is cut, which also fails any request
            // it had frozen on that disk.
            node->disk.cut(random());
            // Tears are printed only for the first three cuts.
            if (!node->disk.lastTear().empty() && summary.cuts <= 3) {
                out << "  " << node->disk.lastTear() << std::endl;
            }
            if (!node->daemon.process().waitExit(10s)) {
                throw std::runtime_error("a node did not end after its disk was cut");
            }
        }
        bool started = true;
        for (PoweredNode* node : nodes) {
            if (before_start) before_start(*node);
            // start() is evaluated before `started`, so a failed earlier node does not keep later
            // nodes from starting.
            started = start(*node) && started;
        }
        return started;
    }

private:
    bool start(PoweredNode& node) {
        const auto begun = Clock::now();
        try {
            // A start that fails is counted and reported, and makes cut() return false so the run
            // ends.
            node.daemon.restart();
        } catch (const std::exception& error) {
            ++summary.failed_starts;
            out << "FAILED start after cut " << summary.cuts << ": " << error.what() << std::endl;
            return false;
        }
        const double took = std::chrono::duration<double>(Clock::now() - begun).count();
        const std::string err = node.daemon.process().err();
        // Any start whose standard error mentions a store moved aside is counted, and
        // lostNothing() accepts none.
        if (err.find("moved aside") != std::string::npos) {
            ++summary.moved_aside;
            out << "store moved aside after cut " << summary.cuts << ": " << err << std::endl;
        }
        times.note(took, loaded_count(node.daemon.process().out()));
        return true;
    }

    std::mt19937_64& random;
    PowercutSummary& summary;
    std::ostream& out;

public:
    // Public so the run functions can fill the summary from it.
    StartTimes times;
};

PowercutSummary run_single(const PowercutOptions& options, std::mt19937_64& random,
                           std::ostream& out) {
    PowercutSummary summary;
    // lostNothing() compares against this exact name.
    summary.name = options.reliable ? "single reliable" : "single plain";
    PoweredNode node("node", std::nullopt, options.mode, random(),
                     options.reliable ? "kelno.chain.reliable=true\n" : "");
    kelno_test::KeptMessageSender sender(node.daemon, "parked");
    // A separate 32-bit generator, seeded from the run's generator, for removeOne.
    std::mt19937 choices(static_cast<std::uint32_t>(random()));
    Cutter cutter(random, summary, out);

    for (int cut = 0; cut < options.cuts; ++cut) {
        const bool armed = cutter.arm(node);
        // 20 to 169 messages per burst.
        const int burst = 20 + static_cast<int>(random() % 150);
        for (int i = 0; i < burst; ++i) {
            sender.sendRouted();
            if (i % 10 == 5) sender.removeOne(choices);
        }
        // The cut comes while the rest of the burst is on its way, or once
        // the node froze.
        sender.readReceipts(static_cast<int>(random() % burst), 300ms);
        // Removals alone: commits that only remove, which a reliable node
        // does not wait for (a checkpoint may run inside one).
        const int removals = static_cast<int>(random() % 40);
        // 0 to 39 removals after the burst.
        for (int i = 0; i < removals; ++i) sender.removeOne(choices);
        if (!cutter.cut({&node}, armed)) break;
        sender.nodeKilled();
        // A node that restarted but does not answer counts as a failed start and ends the run.
        if (!sender.readUntilCaughtUp()) {
            ++summary.failed_starts;
            out << "FAILED: the node did not answer after cut " << cut + 1 << std::endl;
            break;
        }
    }

    const std::set<std::string> kept = sender.drain();
    const std::set<std::string> must_keep = sender.mustKeep();
    summary.acknowledged = static_cast<long>(sender.received.size());
    for (const auto& id : must_keep) {
        if (!kept.count(id)) {
            // Only the first three lost ids are printed; all are counted.
            if (++summary.lost <= 3) out << "  lost: " << id << std::endl;
        }
    }
    for (const auto& id : sender.confirmed) {
        // Counted for every scenario, but lostNothing() only holds it against a plain single node.
        if (kept.count(id)) ++summary.resurrected;
    }
    cutter.times.fill(summary);
    return summary;
}

// The chain's ledger: what each node's sender got receipted, and what each
// node published.
constexpr int kNodes = 3;
// Index 0 is the head: each later node takes the node before it as upstream.
const std::array<const char*, kNodes> kNames = {"top", "mid", "leaf"};

class ChainTraffic {
public:
    // One client per node, made after all nodes have started.
    explicit ChainTraffic(std::array<std::unique_ptr<PoweredNode>, kNodes>& nodes) {
        for (int node = 0; node < kNodes; ++node) {
            clients[node] = std::make_unique<kelno_test::LocalClient>(nodes[node]->daemon);
        }
    }

    // A subscriber that outlives its node's restart gets nothing from the new
    // run: a fresh one connects before the node starts again, so it is
    // subscribed within the head start a reliable node gives its subscribers.
    void renewListener(int node, const DaemonProcess& daemon) {
        // Reads what every socket already holds, with no wait, so publications queued on the old
        // subscriber are counted before it is dropped.
        collect(0ms);
        listeners[node] = std::make_unique<kelno_test::RawPeer>(ZMQ_SUB);
        listeners[node]->connect(daemon.broadcasterEndpoint());
        listeners[node]->subscribe("app");
    }

    // One message from every node to each other node.
    void sendRound() {
        // With three nodes, six messages per round.
        for (int from = 0; from < kNodes; ++from) {
            for (int to = 0; to < kNodes; ++to) {
                if (to == from) continue;
                kelno_test::WireMessage message;
                message.routes = {kNames[to]};
                message.valid_for = "3600";
                // Recorded even when trySend does not send; such a message is never acknowledged,
                // so missing() ignores it.
                destination[message.id] = to;
                origin[message.id] = from;
                clients[from]->channel.trySend(message.frames());
            }
        }
    }

    // Reads what has come, receipts and publications, for up to `patience`
    // per socket without news.
    void collect(std::chrono::milliseconds patience) {
        for (int node = 0; node < kNodes; ++node) {
            while (auto reply = clients[node]->channel.receive(patience)) {
                // An acknowledgement is a five-frame reply whose second frame is "ACK" and whose
                // third starts "msg_id|"; substr(7) strips that prefix, so "msg_id|abc" gives
                // "abc".
                if (reply->size() == 5 && (*reply)[1] == "ACK" &&
                    (*reply)[2].rfind("msg_id|", 0) == 0) {
                    acked.insert((*reply)[2].substr(7));
                }
            }
            kelno_test::RawPeer& listener =
                listeners[node] ? *listeners[node] : clients[node]->listener;
            while (auto publication = listener.receive(patience)) {
                if (kelno_test::is_probe(*publication)) continue;
                for (const auto& frame : *publication) {
                    // Each "id|" frame adds one to that id's count on this node; a count above one
                    // is what doubled() reports.
                    if (frame.rfind("id|", 0) == 0) ++published[node][frame.substr(3)];
                }
            }
        }
    }

    // Acknowledged and not yet published on its node.
    long missing() const {
        long count = 0;
        for (const auto& id : acked) {
            const auto to = destination.find(id);
            // Acknowledgements for ids this ledger never sent are skipped.
            if (to == destination.end()) continue;
            if (published[to->second].count(id) == 0) ++count;
        }
        return count;
    }

    // A few of the missing ones, with where they went and where they came out.
    std::string describeMissing() const {
        std::string text;
        std::map<std::pair<int, int>, std::pair<int, int>> pairs;  // (from, to) -> (acked, missing)
        for (const auto& id : acked) {
            const auto to = destination.find(id);
            if (to == destination.end()) continue;
            auto& counts = pairs[{origin.at(id), to->second}];
            ++counts.first;
            if (published[to->second].count(id) == 0) ++counts.second;
        }
        for (const auto& [pair, counts] : pairs) {
            if (counts.second == 0) continue;
            text += std::string("  ") + kNames[pair.first] + " to " + kNames[pair.second] + ": " +
                    std::to_string(counts.second) + " of " + std::to_string(counts.first) +
                    " acknowledged missing\n";
        }
        int shown = 0;
        for (const auto& id : acked) {
            const auto to = destination.find(id);
            if (to == destination.end() || published[to->second].count(id) != 0) continue;
            // At most five missing messages are listed.
            if (++shown > 5) break;
            text += "  missing " + id + " from " + kNames[origin.at(id)] + " to " +
                    kNames[to->second] + ", published on";
            // Shows on which nodes, if any, the missing message was published instead.
            for (int node = 0; node < kNodes; ++node) {
                if (published[node].count(id) != 0) text += std::string(" ") + kNames[node];
            }
            text += "\n";
        }
        return text;
    }

    // Counts ids published more than once on their destination; copies on other nodes are not
    // counted.
    long doubled() const {
        long count = 0;
        for (const auto& [id, to] : destination) {
            const auto found = published[to].find(id);
            if (found != published[to].end() && found->second > 1) ++count;
        }
        return count;
    }

    long acknowledged() const { return static_cast<long>(acked.size()); }

private:
    std::array<std::unique_ptr<kelno_test::LocalClient>, kNodes> clients;
    // Null until renewListener replaces the client's own subscriber.
    std::array<std::unique_ptr<kelno_test::RawPeer>, kNodes> listeners;  // once renewed
    std::map<std::string, int> destination;
    std::map<std::string, int> origin;
    std::set<std::string> acked;
    std::array<std::map<std::string, int>, kNodes> published;
};

PowercutSummary run_chain(const PowercutOptions& options, std::mt19937_64& random,
                          std::ostream& out) {
    PowercutSummary summary;
    summary.name = "chain";
    const std::string settings =
        "kelno.chain.reliable=true\nkelno.chain.resend_after=1\n"
        "kelno.broadcaster.send_queue=100000\n";
    std::array<std::unique_ptr<PoweredNode>, kNodes> nodes;
    for (int node = 0; node < kNodes; ++node) {
        std::optional<std::string> upstream;
        // Nodes are built in order, so nodes[node - 1] exists: mid's upstream is top and leaf's is
        // mid.
        if (node > 0) upstream = nodes[node - 1]->daemon.channelerEndpoint();
        nodes[node] = std::make_unique<PoweredNode>(kNames[node], upstream, options.mode,
                                                    random(), settings);
    }
    ChainTraffic traffic(nodes);
    Cutter cutter(random, summary, out);

    for (int cut = 0; cut < options.cuts; ++cut) {
        std::vector<PoweredNode*> victims{nodes[random() % kNodes].get()};
        // Now and then a whole site: two nodes at once.
        if (random() % 5 == 0) {
            PoweredNode* other = nodes[random() % kNodes].get();
            if (other != victims.front()) victims.push_back(other);
        }
        const bool armed = cutter.arm(*victims.front());
        // 3 to 12 rounds, each followed by a short read.
        const int rounds = 3 + static_cast<int>(random() % 10);
        for (int round = 0; round < rounds; ++round) {
            traffic.sendRound();
            traffic.collect(5ms);
        }
        // Gives the armed node up to 200 ms to freeze before the cut.
        if (armed) victims.front()->disk.waitFrozen(200ms);
        // Finds the victim's index by address and gives it a fresh subscriber before it starts
        // again.
        const auto renew = [&](PoweredNode& victim) {
            for (int node = 0; node < kNodes; ++node) {
                if (nodes[node].get() == &victim) traffic.renewListener(node, victim.daemon);
            }
        };
        if (!cutter.cut(victims, armed, renew)) break;
        traffic.collect(20ms);
        if (std::getenv("KELNO_POWERCUT_TRACE") != nullptr) {
            std::string names;
            for (PoweredNode* victim : victims) names += " " + victim->daemon.nodeName();
            out << "cut " << cut + 1 << ":" << names << ", acknowledged "
                << traffic.acknowledged() << ", not yet delivered " << traffic.missing()
                << std::endl;
        }
    }

    // Every acknowledged message reaches its node: resends come every second.
    const auto deadline = Clock::now() + 60s;
    while (traffic.missing() > 0 && Clock::now() < deadline) traffic.collect(100ms);
    // A copy still on its way shows within a resend or two.
    const auto settle = Clock::now() + 3s;
    while (Clock::now() < settle) traffic.collect(100ms);

    summary.acknowledged = traffic.acknowledged();
    // Whatever is still acknowledged and unpublished after the waits counts as lost.
    summary.lost = traffic.missing();
    summary.doubled = traffic.doubled();
    out << traffic.describeMissing();
    if (const char* trace = std::getenv("KELNO_POWERCUT_TRACE")) {
        for (const auto& node : nodes) {
            std::ofstream(std::string(trace) + "-" + node->daemon.nodeName() + ".log",
                          std::ios::app)
                << node->daemon.process().out() << node->daemon.process().err() << "=== end\n";
        }
    }
    if (summary.lost > 0) {
        for (const auto& node : nodes) {
            // The last 2000 characters of each node's output are shown when anything was lost.
            const std::string err = node->daemon.process().out() + node->daemon.process().err();
            out << "  " << node->daemon.nodeName() << " wrote:\n"
                << err.substr(err.size() > 2000 ? err.size() - 2000 : 0) << std::endl;
        }
    }
    cutter.times.fill(summary);
    return summary;
}

}  // namespace

double startup_after_cut(long kept, bool reliable, std::ostream& out) {
    // The same kept count always gives the same seed.
    std::mt19937_64 random(static_cast<std::uint64_t>(kept) + 1);
    PoweredNode node("node", std::nullopt, CutMode::drop, random(),
                     reliable ? "kelno.chain.reliable=true\n" : "");
    kelno_test::KeptMessageSender sender(node.daemon, "parked");
    // In windows, so the sender's queue never overflows.
    for (long sent = 0; sent < kept;) {
        // For example, 2500 messages go out as windows of 1000, 1000 and 500, each fully receipted
        // before the next.
        const long window = std::min<long>(1000, kept - sent);
        for (long i = 0; i < window; ++i) sender.sendRouted();
        sender.readReceipts(static_cast<int>(window));
        sent += window;
    }
    node.daemon.process().signal(SIGKILL);
    node.daemon.process().waitExit(10s);
    // A drop cut: only what was synced survives.
    node.disk.cut(random());
    const auto begun = Clock::now();
    bool answered = true;
    try {
        // When restart gives up, the node is asked every second with a registry query, up to five
        // minutes after the start began, while its process still runs.
        node.daemon.restart();
    } catch (const std::exception&) {
        // Slower than a test waits: ask on until it answers.
        answered = false;
        const auto deadline = begun + std::chrono::minutes(5);
        while (!answered && Clock::now() < deadline && node.daemon.process().running()) {
            // A new dealer for each try.
            kelno_test::RawPeer dealer(ZMQ_DEALER);
            dealer.connect(node.daemon.channelerEndpoint());
            dealer.send(kelno_test::registry_query_frames());
            answered = dealer.receive(1s).has_value();
        }
    }
    // Includes any fallback polling; without an answer it is the time until giving up.
    const double took = std::chrono::duration<double>(Clock::now() - begun).count();
    out << "start-up after a cut with " << loaded_count(node.daemon.process().out())
        << " messages kept (" << (reliable ? "reliable" : "plain") << " node): "
        << (answered ? fixed(took, 2) + " s" : "no answer within 5 minutes") << std::endl;
    return took;
}

bool PowercutSummary::lostNothing() const {
    // Removals that come back only count against a plain single node.
    const bool removals_held = name != "single plain" || resurrected == 0;
    // A run with no acknowledged messages or no cuts does not pass.
    return lost == 0 && removals_held && failed_starts == 0 && moved_aside == 0 &&
           acknowledged > 0 && cuts > 0;
}

// Also requires that no message was published twice on its destination.
bool PowercutSummary::held() const { return lostNothing() && doubled == 0; }

std::string summary_line(const PowercutSummary& s) {
    return s.name + ": " + std::to_string(s.cuts) + " cuts (" + std::to_string(s.frozen) +
           " inside a disk operation), " + std::to_string(s.acknowledged) +
           " acknowledged, " + std::to_string(s.lost) + " lost, " + std::to_string(s.doubled) +
           " doubled, " + std::to_string(s.resurrected) + " removals back, " +
           std::to_string(s.failed_starts) + " failed starts, " + std::to_string(s.moved_aside) +
           " stores moved aside; start-up p50 " + fixed(s.start_p50_s, 2) + " s, max " +
           fixed(s.start_max_s, 2) + " s (" + std::to_string(s.kept_at_max_start) +
           " messages kept), most kept " + std::to_string(s.kept_max) + "; seed " +
           std::to_string(s.seed);
}

PowercutSummary run_powercut(const PowercutOptions& options, std::ostream& out) {
    // Seed 0 means a clock-based seed, printed so that the run's random choices can be repeated.
    const std::uint64_t seed =
        options.seed != 0 ? options.seed
                          : static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    std::mt19937_64 random(seed);
    out << "power cuts: " << options.cuts << " "
        << (options.scenario == PowercutOptions::Scenario::chain
                ? "on the reliable chain top <- mid <- leaf"
                : (options.reliable ? "under a reliable node" : "under a plain node"))
        << ", mode " << mode_name(options.mode) << ", seed " << seed << std::endl;
    PowercutSummary summary = options.scenario == PowercutOptions::Scenario::chain
                                  ? run_chain(options, random, out)
                                  : run_single(options, random, out);
    // Stored after the run, so the summary line reports the seed actually used.
    summary.seed = seed;
    out << summary_line(summary) << std::endl;
    return summary;
}

}  // namespace kelno_powercut
