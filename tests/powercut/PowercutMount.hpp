#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ChildProcess.hpp"
#include "TempDir.hpp"

namespace kelno_powercut {

// How a cut treats what was not synced (see kelno_powercut_fs).
enum class CutMode { drop, torn, lying };
const char* mode_name(CutMode mode);

// A kelno_powercut_fs mounted over a backing folder of its own, both under
// /tmp, for as long as the object lives; always unmounted at the end.
class PowercutMount {
public:
    // Throws std::runtime_error when it cannot be mounted.
    PowercutMount(CutMode mode, std::uint64_t seed);
    ~PowercutMount();
    PowercutMount(const PowercutMount&) = delete;
    PowercutMount& operator=(const PowercutMount&) = delete;

    // The mounted folder, and a path in it.
    const std::string& path() const { return mount_dir.path(); }
    std::string file(const std::string& name) const { return path() + "/" + name; }

    // The n-th next operation at `point` (write, truncate, before-sync,
    // after-sync, any) freezes whoever made it.
    void arm(const std::string& point, int n);
    // True once an armed operation froze, false after `timeout`.
    bool waitFrozen(std::chrono::milliseconds timeout);
    // The power goes and comes back: what was not synced is gone (or torn),
    // and the folder is mounted again with nothing cached. `seed` is for
    // the next torn cut. Programs with files open on it see their requests fail.
    void cut(std::uint64_t next_seed);
    // What the last torn cut printed ("torn: kept ..."), or empty.
    const std::string& lastTear() const { return last_tear; }

    // Nothing, or why no file system can be mounted here (no /dev/fuse, no
    // right to mount, the program missing), for tests to skip with.
    static std::optional<std::string> unavailable();

private:
    void mount();
    void unmount();

    CutMode mode;
    std::uint64_t seed;
    kelno_test::TempDir backing_dir;
    kelno_test::TempDir mount_dir;
    std::unique_ptr<kelno_test::ChildProcess> fs;
    std::string last_tear;
};

}  // namespace kelno_powercut
