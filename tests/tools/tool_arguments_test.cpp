// Command-line errors of the tools: exact lines and exit status. No
// daemon is needed: each ends before it touches the bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "DaemonProcess.hpp"

namespace {

using kelno_test::ChildProcess;
using kelno_test::program_path;
using namespace std::chrono_literals;

// status is -1 when the child had not ended after 15 s, keeping a hang apart from every real exit
// status.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// argv[0] is the full build-tree path, which is why the expected usage texts below are built from
// program_path.
Outcome run(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{program_path(program)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess child(argv);
    auto status = child.waitExit(15s);
    return {status ? *status : -1, child.out(), child.err()};
}

// The expected text must match byte for byte, including the blank line before the reminder, since
// the comparison is exact.
std::string mirror_usage() {
    const std::string name = program_path("kelno_mirror_json");
    return name + " expects at least three arguments.\n" + "Usage: " + name +
           " channeler_port broadcaster_port app_id [additional_app_ids ...]\n" +
           "\nAlso remember to start kelnod.\n";
}

std::string tester_usage() {
    const std::string name = program_path("kelno_json_tester");
    return name + " expects at three arguments.\n" + "Usage: " + name +
           " channeler_port broadcaster_port app_id\n" + "\nAlso remember to start kelnod.\n";
}

std::string stats_usage() {
    const std::string name = program_path("kelno_stats");
    return "Usage: " + name +
           " [--prometheus] [--textfile PATH] [--listen [ADDRESS:]PORT] channeler_port "
           "broadcaster_port [wait_seconds]\n" +
           "Prints the node's next statistics document; waits at most wait_seconds (30) for "
           "it.\n--prometheus prints it in Prometheus' text format. --textfile rewrites PATH and "
           "--listen serves /metrics (loopback unless an address is given) at every document, "
           "until stopped.\n";
}

// This text names kelno_top literally rather than through program_path.
const std::string top_usage =
    "Usage: kelno_top [--once [--wait SECONDS]] [HOST:]BROADCASTER_PORT...\n"
    "Shows the statistics documents (kelno.stats.interval) of each node whose broadcaster is "
    "given; q or Ctrl-C quits. --once prints one table once every node sent two documents, or "
    "after SECONDS (10), and ends.\n";

// The rejected value is quoted as read: "2s" gives (read "2s").
std::string bad_wait(const std::string& value) {
    return "wait_seconds must be a whole number from 1 to 86400 (read \"" + value + "\")\n";
}

// The last line is the text std::stoi's exceptions carry; a non-number ("abc") and an out-of-range
// value ("99999999999") end on the same lines.
const std::string bad_port = "Failed to retrieve values for ports... stoi\n";
const std::string weird_stuff = "You have passed weird stuff to this, read the exception.\nstoi\n";

TEST(ToolArguments, EachErrorHasItsLinesAndStatus) {
    // Each case expects status 1 and nothing on standard output; an empty expected err, as for
    // kelno_prompt with too few arguments, means it must fail silently.
    const struct {
        const char* program;
        std::vector<std::string> arguments;
        std::string err;
    } cases[] = {
        {"kelno_mirror_json", {}, mirror_usage()},
        {"kelno_mirror_json", {"5555", "5556"}, mirror_usage()},
        {"kelno_mirror_json", {"abc", "5556", "app"}, bad_port},
        {"kelno_mirror_json", {"5555", "99999999999", "app", "more"}, bad_port},
        {"kelno_json_tester", {}, tester_usage()},
        {"kelno_json_tester", {"5555", "5556"}, tester_usage()},
        {"kelno_json_tester", {"5555", "5556", "app", "extra"}, tester_usage()},
        {"kelno_json_tester", {"", "5556", "app"}, bad_port},
        {"kelno_json_tester", {" 12abc", "-99999999999", "app"}, bad_port},
        {"kelno_stats", {}, stats_usage()},
        {"kelno_stats", {"5555"}, stats_usage()},
        {"kelno_stats", {"5555", "5556", "3", "more"}, stats_usage()},
        {"kelno_stats", {"x", "5556"}, bad_port},
        {"kelno_stats", {"5555", "5556", "0"}, bad_wait("0")},
        {"kelno_stats", {"5555", "5556", "2s"}, bad_wait("2s")},
        {"kelno_stats", {"--textfile"}, "Unknown option or option without its value: --textfile\n" + stats_usage()},
        {"kelno_stats", {"--textfile", "f.prom", "5555", "5556", "3"}, stats_usage()},  // it never ends
#ifdef KELNO_STATS_LISTEN
        {"kelno_stats", {"--listen", "localhost", "5555", "5556"},
         "--listen takes ADDRESS:PORT or PORT, a TCP port from 1 to 65535 (read \"localhost\")\n"},
#else
        {"kelno_stats", {"--listen", "9464", "5555", "5556"},
         "--listen: this kelno_stats was built without cpp-httplib; use --textfile\n"},
#endif
        {"kelno_top", {}, top_usage},
        {"kelno_top", {"5556", "x"}, "Not a broadcaster port nor an option: x\n" + top_usage},
        {"kelno_top", {"--once", "--wait", "0", "5556"},
         "--wait takes a whole number of seconds from 1 to 86400\n" + top_usage},
        {"kelno_top", {"5556"}, "kelno_top needs a terminal; kelno_top --once prints one table\n"},
        {"kelno_prompt", {}, ""},
        {"kelno_prompt", {"me", "5555"}, ""},  // fewer than three: silent
        {"kelno_prompt", {"me", "x5555", "5556"}, weird_stuff},
        {"kelno_prompt", {"me", "5555", "2147483648", "app"}, weird_stuff},
    };
    for (const auto& c : cases) {
        std::string call = c.program;
        // Bracketing each argument makes empty or space-led ones visible in a failure, e.g.
        // "kelno_json_tester [] [5556] [app]".
        for (const auto& argument : c.arguments) call += " [" + argument + "]";
        const Outcome outcome = run(c.program, c.arguments);
        EXPECT_EQ(outcome.status, 1) << call;
        EXPECT_EQ(outcome.out, "") << call;
        EXPECT_EQ(outcome.err, c.err) << call;
    }
}

// A port the client cannot connect to fails its construction: the failure
// block with the client's context lines, status 1.
TEST(ToolArguments, ClientThatCannotBeBuiltEndsWithTheFailureBlock) {
    // Only the first lines and the last line are fixed; what lies between may vary.
    const struct {
        const char* program;
        std::vector<std::string> arguments;
        std::string first_lines;
    } cases[] = {
        {"kelno_mirror_json",
         {"5555", "-1", "app"},
         "kelno_mirror_json kelno failure... \n"
         "While trying to connect subscriber to tcp:://localhost:-1. "},
        {"kelno_json_tester",
         {"-1", "5556", "app"},
         "kelno_json_tester kelno failure... \n"
         "While trying to connect two way comms to tcp:://localhost:-1. "},
    };
    for (const auto& c : cases) {
        const Outcome outcome = run(c.program, c.arguments);
        EXPECT_EQ(outcome.status, 1) << c.program;
        // rfind with position 0 is a starts-with test: it returns 0 only when err begins with
        // first_lines.
        EXPECT_EQ(outcome.err.rfind(c.first_lines, 0), 0u) << outcome.err;
        const std::string last_line = "\nAborting...\n";
        // min keeps substr in range when err is shorter than the last line: an empty err compares
        // "" and fails the expectation instead of throwing std::out_of_range.
        EXPECT_EQ(
            outcome.err.substr(outcome.err.size() - std::min(outcome.err.size(), last_line.size())),
            last_line)
            << outcome.err;
    }
}

}  // namespace
