/*
 * Installs the build tree into a fresh temporary prefix before each test and checks what lands
 * there: the libraries, headers, programs, pkg-config files, configuration file and service unit,
 * their key lines, that systemd-analyze verify accepts the unit, that installed programs start and
 * reach their libraries, and that an outside program builds and runs against the installed
 * libraries through pkg-config. InstalledTree::SetUp runs cmake --install into its own TempDir,
 * and path() places each KELNO_INSTALL_* directory under that prefix through under(). Every shell
 * command goes through run_shell, which folds both output streams into one string for failure
 * messages.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ChildProcess.hpp"
#include "TempDir.hpp"

namespace {

using kelno_test::ChildProcess;
using kelno_test::TempDir;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, so the find checks below fail instead of
// throwing.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a shell command line; the exit status, with the output in `output`.
int run_shell(const std::string& command, std::string& output,
              std::chrono::milliseconds timeout = 120s) {
    // Run through /bin/sh -c so that commands can use quoting and $(...) substitution.
    ChildProcess shell({"/bin/sh", "-c", command});
    // An empty status (no exit seen within `timeout`) becomes -1, which no check against 0
    // accepts.
    auto status = shell.waitExit(timeout);
    // Standard output first, then standard error; their relative order is lost, which only matters
    // for messages and the empty-output check.
    output = shell.out() + shell.err();
    return status ? *status : -1;
}

// A path relative to the prefix, or the absolute path itself.
std::string under(const std::string& prefix, const std::string& dir) {
    // For example, prefix "/tmp/p" with dir "lib" gives "/tmp/p/lib", while dir "/etc" stays
    // "/etc".
    return std::filesystem::path(dir).is_absolute() ? dir : prefix + "/" + dir;
}

// Each test gets its own prefix directory, installed anew in SetUp.
class InstalledTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string output;
        // Both paths are single-quoted so that spaces in them survive the shell.
        ASSERT_EQ(run_shell(std::string("'") + KELNO_CMAKE_COMMAND + "' --install '" +
                                KELNO_BUILD_DIR + "' --prefix '" + prefix.path() + "'",
                            output),
                  0)
            << output;
    }

    // With a bindir of "bin", path(KELNO_INSTALL_BINDIR, "kelnod") gives "<prefix>/bin/kelnod"; an
    // empty name gives the directory alone.
    std::string path(const std::string& dir, const std::string& name = "") const {
        return under(prefix.path(), dir) + (name.empty() ? "" : "/" + name);
    }

    TempDir prefix;
};

TEST_F(InstalledTree, HoldsLibrariesHeadersProgramsAndSystemFiles) {
    const std::string expected[] = {
        path(KELNO_INSTALL_LIBDIR, "libkelno_util.so"),
        path(KELNO_INSTALL_LIBDIR, "libzmq_catapult.so"),
        path(KELNO_INSTALL_LIBDIR, "libkelno_messenging.so"),
        path(KELNO_INSTALL_LIBDIR, "pkgconfig/kelno_util.pc"),
        path(KELNO_INSTALL_LIBDIR, "pkgconfig/zmq_catapult.pc"),
        path(KELNO_INSTALL_LIBDIR, "pkgconfig/kelno_messenging.pc"),
        path(KELNO_INSTALL_INCLUDEDIR, "kelnou/Exception.hpp"),
        path(KELNO_INSTALL_INCLUDEDIR, "cplt/Socket.hpp"),
        path(KELNO_INSTALL_INCLUDEDIR, "kelnom/Client.hpp"),
        path(KELNO_INSTALL_BINDIR, "kelnod"),
        path(KELNO_INSTALL_BINDIR, "kelno_prompt"),
        path(KELNO_INSTALL_BINDIR, "kelno_mirror_json"),
        path(KELNO_INSTALL_BINDIR, "kelno_json_tester"),
        path(KELNO_INSTALL_BINDIR, "kelno_stats"),
        path(KELNO_INSTALL_BINDIR, "kelno_top"),
        path(KELNO_INSTALL_SYSCONFDIR, "kelnod.conf"),
        path(KELNO_INSTALL_UNITDIR, "kelnod.service"),
    };
    // EXPECT rather than ASSERT, so every missing file is reported, each named by its path.
    for (const auto& file : expected) EXPECT_TRUE(std::filesystem::exists(file)) << file;

    EXPECT_NE(read_file(path(KELNO_INSTALL_SYSCONFDIR, "kelnod.conf")).find("kelno.node_name="),
              std::string::npos);
    // Newlines on both sides make this match a whole ExecStart line naming the installed kelnod
    // with the installed configuration as its one argument, so the unit follows the prefix it was
    // installed under.
    EXPECT_NE(read_file(path(KELNO_INSTALL_UNITDIR, "kelnod.service"))
                  .find("\nExecStart=" + path(KELNO_INSTALL_BINDIR, "kelnod") + " " +
                        path(KELNO_INSTALL_SYSCONFDIR, "kelnod.conf") + "\n"),
              std::string::npos);
    // Started as a service that says when it is ready and feeds a watchdog.
    const std::string unit = read_file(path(KELNO_INSTALL_UNITDIR, "kelnod.service"));
    // Only the presence of WatchdogSec= is checked, not its value; ExecReload must send SIGHUP to
    // the main process.
    for (const char* line : {"\nType=notify\n", "\nWatchdogSec=", "\nExecReload=/bin/kill -HUP $MAINPID\n"}) {
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    }
}

// No systemd runs units on the build machines: its own checker reads the
// installed unit as systemd would, and finds nothing to say.
TEST_F(InstalledTree, SystemdFindsNothingWrongWithTheUnit) {
    // Skipped, not failed, when the checker is not executable at that path.
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
        GTEST_SKIP() << "systemd-analyze (Debian's systemd package) is not installed";
    }
    std::string output;
    // --man=no keeps verify from calling man to check pages listed in the unit.
    EXPECT_EQ(run_shell("/usr/bin/systemd-analyze verify --man=no '" +
                            path(KELNO_INSTALL_UNITDIR, "kelnod.service") + "'",
                        output, 30s),
              0)
        << output;
    // Any warning fails the test, even when the exit status is 0.
    EXPECT_EQ(output, "");
}

// The build tree's run paths are gone from installed programs; they load the
// installed libraries through their own run path or not at all.
TEST_F(InstalledTree, ProgramsFindTheInstalledLibraries) {
    // One argument is too few, so the tester exits with 1 and its usage text; reaching that text
    // shows the dynamic linker found its libraries, since a missing library stops a program before
    // main runs.
    ChildProcess tester({path(KELNO_INSTALL_BINDIR, "kelno_json_tester"), "5555"});
    EXPECT_EQ(tester.waitExit(30s), 1) << tester.err();
    // rfind(..., 0) == 0 is a starts-with check; the message begins with argv[0], the full
    // installed path.
    EXPECT_EQ(
        tester.err().rfind(
            path(KELNO_INSTALL_BINDIR, "kelno_json_tester") + " expects at three arguments.\n", 0),
        0u)
        << tester.err();

    // Two arguments are more than "[config file]" allows, so kelnod exits with 1 and prints its
    // usage.
    ChildProcess daemon({path(KELNO_INSTALL_BINDIR, "kelnod"), "one", "two"});
    EXPECT_EQ(daemon.waitExit(30s), 1) << daemon.err();
    EXPECT_NE(daemon.err().find("kelnod [config file]"), std::string::npos) << daemon.err();
}

TEST_F(InstalledTree, OutsideProgramBuildsAgainstItThroughPkgConfig) {
    TempDir outside;
    // The program touches the client, message and uuid parts of the installed headers; write
    // returns the path of the new file.
    const std::string source = outside.write("main.cpp", R"(
#include <iostream>
#include <kelnom/Client.hpp>
#include <kelnou/Uuid.hpp>

int main() {
    // Sockets of all three libraries, connecting in the background to nothing.
    kelnom::Client client("outside", 1, 2, {"news"});
    kelnom::Message message(kelnom::Payload(5, "text"),
                            kelnom::Message::Config("outside", {"node"}, kelnom::Message::Seconds(20),
                                                    kelnom::Message::AckMode::Ack));
    std::cout << message.wireName() << " " << message.msgId().size() << " "
              << kelnou::generate_str_uuid().size() << " " << client.id() << std::endl;
}
)");
    // PKG_CONFIG_PATH is set only for each command it prefixes, pointing pkg-config at the
    // installed .pc files.
    const std::string pkg_config = std::string("PKG_CONFIG_PATH='") +
                                   path(KELNO_INSTALL_LIBDIR, "pkgconfig") + "' '" +
                                   KELNO_PKG_CONFIG + "'";
    // A sanitizer build's libraries need the program built with the same runtime.
    const std::string sanitize =
        std::string(KELNO_SANITIZE).empty() ? "" : std::string(" -fsanitize=") + KELNO_SANITIZE;
    const std::string program = outside.path() + "/outside";

    std::string output;
    // The version printed must equal the build's KELNO_VERSION, followed by a newline.
    ASSERT_EQ(run_shell(pkg_config + " --modversion kelno_messenging", output), 0) << output;
    EXPECT_EQ(output, std::string(KELNO_VERSION) + "\n");
    // The -rpath taken from the installed libdir lets the program find the libraries without
    // LD_LIBRARY_PATH.
    ASSERT_EQ(run_shell("'" + std::string(KELNO_CXX_COMPILER) + "' -std=c++17" + sanitize + " '" +
                            source + "' -o '" + program + "' $(" + pkg_config +
                            " --cflags --libs kelno_messenging) -Wl,-rpath,$(" + pkg_config +
                            " --variable=libdir kelno_messenging)",
                        output),
              0)
        << output;
    // Started directly, not through the shell, so that a cross build's
    // ChildProcess runs it through the emulator.
    ChildProcess outside_program({program});
    ASSERT_EQ(outside_program.waitExit(30s), 0) << outside_program.out() << outside_program.err();
    // A hyphenated UUID in text form is 36 characters, so both the message id and the generated
    // uuid must have that length; the client id echoes "outside".
    EXPECT_EQ(outside_program.out() + outside_program.err(), "MSG 36 36 outside\n");
}

}  // namespace
