/*
 * Runs kelno_powercut_fs as a child that mounts a backing TempDir onto a mount TempDir, and talks
 * to it over its standard input and output. mount() starts it and waits for "ready"; arm() sends
 * an "arm" line and waits for one more "armed " reply; cut() sends "cut", waits for the child to
 * end, keeps any "torn: " line, detaches and mounts again with the next seed. unmount() kills the
 * child and detaches; the destructor calls it.
 */
#include "PowercutMount.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kelno_powercut {

namespace {

using namespace std::chrono_literals;

// A lazy unmount: a mount whose process died (or a program still inside it)
// goes at once. fusermount3 for a user who may not unmount(2).
void detach(const std::string& path) {
    // EINVAL means the path is not a mount point, so there is nothing to detach; any other failure
    // falls back to a lazy fusermount3 unmount.
    if (::umount2(path.c_str(), MNT_DETACH) == 0 || errno == EINVAL) return;
    kelno_test::ChildProcess helper({"/bin/fusermount3", "-u", "-z", "-q", path});
    helper.waitExit(10s);
}

}  // namespace

const char* mode_name(CutMode mode) {
    switch (mode) {
        case CutMode::drop: return "drop";
        case CutMode::torn: return "torn";
        case CutMode::lying: return "lying";
    }
    return "?";
}

PowercutMount::PowercutMount(CutMode mode, std::uint64_t seed) : mode(mode), seed(seed) {
    mount();
}

PowercutMount::~PowercutMount() { unmount(); }

void PowercutMount::mount() {
    fs = std::make_unique<kelno_test::ChildProcess>(std::vector<std::string>{
        KELNO_POWERCUT_FS_PATH, backing_dir.path(), mount_dir.path(), mode_name(mode),
        std::to_string(seed)});
    // The error text is read before unmount() drops the child, and unmount() runs here because a
    // throwing constructor never reaches the destructor.
    if (!fs->waitForOut("ready\n", 10s)) {
        const std::string why = fs->err();
        unmount();
        throw std::runtime_error("kelno_powercut_fs did not mount " + mount_dir.path() + ": " +
                                 why);
    }
}

void PowercutMount::unmount() {
    if (fs) {
        fs->signal(SIGKILL);
        fs->waitExit(10s);
    }
    detach(mount_dir.path());
    // A null fs makes a later unmount() skip the kill and only detach.
    fs.reset();
}

void PowercutMount::arm(const std::string& point, int n) {
    // Counting the replies first makes the wait ask for one more "armed " than already seen, not
    // for an earlier reply.
    const std::size_t before = kelno_test::count_of(fs->out(), "armed ");
    fs->writeStdin("arm " + point + " " + std::to_string(n) + "\n");
    fs->waitForOutCount("armed ", before + 1, 5s);
}

bool PowercutMount::waitFrozen(std::chrono::milliseconds timeout) {
    return fs->waitForOut("frozen ", timeout);
}

void PowercutMount::cut(std::uint64_t next_seed) {
    fs->writeStdin("cut\n");
    if (!fs->waitExit(10s)) fs->signal(SIGKILL);
    fs->waitExit(10s);
    const std::string out = fs->out();
    const auto tear = out.find("torn: ");
    // From "torn: " up to its newline, e.g. "torn: kept ..."; empty when the cut printed no such
    // line.
    last_tear = tear == std::string::npos ? "" : out.substr(tear, out.find('\n', tear) - tear);
    detach(mount_dir.path());
    fs.reset();
    // Set before mount() so the new child gets the next seed.
    seed = next_seed;
    mount();
}

std::optional<std::string> PowercutMount::unavailable() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        return std::string("/dev/fuse cannot be used: ") + std::strerror(errno);
    }
    try {
        // The probe mounts and, leaving this scope, unmounts again; its error text includes the
        // child's standard error.
        PowercutMount probe(CutMode::drop, 1);
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

}  // namespace kelno_powercut
