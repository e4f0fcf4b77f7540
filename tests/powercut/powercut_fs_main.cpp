// kelno_powercut_fs: a VolatileDisk mounted with FUSE, for power-cut tests.
//
//   kelno_powercut_fs <backing folder> <mount point> [drop|torn|lying] [seed]
//
// Runs in the foreground, one request at a time, with no kernel caching: the
// process's memory is the disk's volatile cache and nothing else is. It prints
// "ready" once mounted. Commands, one a line on standard input:
//   arm <point> <n>  the n-th next operation at <point> (write, truncate,
//                    before-sync, after-sync, any) freezes: the request is
//                    never answered, so the program that made it stops inside
//                    it ("frozen <point> <file>" is printed)
//   status           prints "unsynced <sectors> sectors, folder <synced|unsynced>"
//   cut              the power goes: a torn cut first keeps a random subset
//                    of the unsynced sectors ("torn: kept K of N unsynced
//                    sectors, seed S"), then the process ends at once
// End of input is a cut too, and so is the end of the process by a signal.
// The process ends without unmounting: whoever mounted it unmounts (a lazy
// unmount), and the requests still waiting fail, as on a dead disk.
#define FUSE_USE_VERSION 35
#include <fuse.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "VolatileDisk.hpp"

namespace {

using kelno_powercut::VolatileDisk;

std::mutex mutex;
VolatileDisk* disk = nullptr;
bool torn = false;
std::uint64_t seed = 0;

// The armed freeze; guarded by `mutex`.
std::string armed_point;
long armed_count = 0;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void cut() {
    std::lock_guard<std::mutex> lock(mutex);
    if (torn) {
        const std::size_t unsynced = disk->unsyncedSectors();
        std::mt19937_64 random(seed);
        const std::size_t kept = disk->tear(random);
        say("torn: kept " + std::to_string(kept) + " of " + std::to_string(unsynced) +
            " unsynced sectors, seed " + std::to_string(seed));
    }
    say("cut");
    // No destructor, no unmount: memory is all that goes.
    std::_Exit(0);
}

// Called with the lock held, after or before the operation as `point` says.
// When it is the armed one, the lock is let go and the request never returns.
void maybe_freeze(std::unique_lock<std::mutex>& lock, const char* point, const std::string& file) {
    if (armed_count <= 0 || (armed_point != "any" && armed_point != point)) return;
    if (--armed_count > 0) return;
    say(std::string("frozen ") + point + " " + file);
    lock.unlock();
    std::condition_variable never;
    std::mutex alone;
    std::unique_lock<std::mutex> wait(alone);
    never.wait(wait, [] { return false; });
}

bool name_of(const char* path, std::string& name) {
    if (path[0] != '/') return false;
    name = path + 1;
    return name.find('/') == std::string::npos;
}

void fill(struct stat* out, const VolatileDisk::Attributes& attributes) {
    std::memset(out, 0, sizeof(*out));
    out->st_mode = attributes.mode;
    out->st_nlink = 1;
    out->st_size = static_cast<off_t>(attributes.size);
    out->st_ino = attributes.inode;
    out->st_uid = ::getuid();
    out->st_gid = ::getgid();
    out->st_blksize = 4096;
    out->st_blocks = static_cast<blkcnt_t>((attributes.size + 511) / 512);
}

void* fs_init(struct fuse_conn_info*, struct fuse_config* config) {
    // Every read and write comes here: no page cache may survive a cut.
    config->kernel_cache = 0;
    config->direct_io = 1;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->use_ino = 1;
    say("ready");
    return nullptr;
}

int fs_getattr(const char* path, struct stat* out, struct fuse_file_info* info) {
    std::lock_guard<std::mutex> lock(mutex);
    if (std::strcmp(path, "/") == 0) {
        std::memset(out, 0, sizeof(*out));
        out->st_mode = S_IFDIR | 0755;
        out->st_nlink = 2;
        out->st_uid = ::getuid();
        out->st_gid = ::getgid();
        return 0;
    }
    VolatileDisk::Attributes attributes;
    int result = 0;
    std::string name;
    if (info != nullptr) {
        result = disk->attributesOf(info->fh, attributes);
    } else if (!name_of(path, name)) {
        return -ENOENT;
    } else {
        result = disk->attributes(name, attributes);
    }
    if (result == 0) fill(out, attributes);
    return result;
}

int fs_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t,
               struct fuse_file_info*, enum fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOTDIR;
    std::lock_guard<std::mutex> lock(mutex);
    filler(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto& name : disk->names()) {
        filler(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int open_file(const char* path, mode_t mode, struct fuse_file_info* info, bool create) {
    std::string name;
    if (!name_of(path, name)) return -ENOENT;
    std::unique_lock<std::mutex> lock(mutex);
    VolatileDisk::Handle handle = 0;
    const bool truncate_it = (info->flags & O_TRUNC) != 0;
    const int result =
        disk->open(name, create, (info->flags & O_EXCL) != 0, truncate_it, mode, handle);
    if (result != 0) return result;
    info->fh = handle;
    info->direct_io = 1;
    if (truncate_it) maybe_freeze(lock, "truncate", name);
    return 0;
}

int fs_create(const char* path, mode_t mode, struct fuse_file_info* info) {
    return open_file(path, mode, info, true);
}

int fs_open(const char* path, struct fuse_file_info* info) {
    return open_file(path, 0644, info, false);
}

int fs_release(const char*, struct fuse_file_info* info) {
    std::lock_guard<std::mutex> lock(mutex);
    disk->close(info->fh);
    return 0;
}

int fs_read(const char*, char* buffer, size_t size, off_t offset, struct fuse_file_info* info) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(disk->read(info->fh, buffer, size, static_cast<std::uint64_t>(offset)));
}

int fs_write(const char* path, const char* buffer, size_t size, off_t offset,
             struct fuse_file_info* info) {
    std::unique_lock<std::mutex> lock(mutex);
    const long result = disk->write(info->fh, buffer, size, static_cast<std::uint64_t>(offset));
    if (result > 0) maybe_freeze(lock, "write", path + 1);
    return static_cast<int>(result);
}

int fs_truncate(const char* path, off_t size, struct fuse_file_info* info) {
    std::unique_lock<std::mutex> lock(mutex);
    std::string name;
    int result = 0;
    if (info != nullptr) {
        result = disk->truncate(info->fh, static_cast<std::uint64_t>(size));
    } else if (!name_of(path, name)) {
        return -ENOENT;
    } else {
        result = disk->truncate(name, static_cast<std::uint64_t>(size));
    }
    if (result == 0) maybe_freeze(lock, "truncate", path + 1);
    return result;
}

int fs_fsync(const char* path, int, struct fuse_file_info* info) {
    std::unique_lock<std::mutex> lock(mutex);
    maybe_freeze(lock, "before-sync", path + 1);
    const int result = disk->sync(info->fh);
    if (result == 0) maybe_freeze(lock, "after-sync", path + 1);
    return result;
}

int fs_fsyncdir(const char*, int, struct fuse_file_info*) {
    std::unique_lock<std::mutex> lock(mutex);
    maybe_freeze(lock, "before-sync", "/");
    const int result = disk->syncFolder();
    if (result == 0) maybe_freeze(lock, "after-sync", "/");
    return result;
}

int fs_unlink(const char* path) {
    std::string name;
    if (!name_of(path, name)) return -ENOENT;
    std::lock_guard<std::mutex> lock(mutex);
    return disk->unlink(name);
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
    std::string from_name, to_name;
    if (!name_of(from, from_name) || !name_of(to, to_name)) return -ENOENT;
    if ((flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) != 0) return -EINVAL;
    std::lock_guard<std::mutex> lock(mutex);
    return disk->rename(from_name, to_name, (flags & RENAME_NOREPLACE) != 0);
}

int fs_chmod(const char* path, mode_t mode, struct fuse_file_info*) {
    std::string name;
    if (!name_of(path, name)) return -ENOENT;
    std::lock_guard<std::mutex> lock(mutex);
    return disk->chmod(name, mode);
}

int fs_utimens(const char*, const struct timespec[2], struct fuse_file_info*) { return 0; }

int fs_mkdir(const char*, mode_t) { return -EPERM; }

int fs_statfs(const char*, struct statvfs* out) {
    std::memset(out, 0, sizeof(*out));
    out->f_bsize = out->f_frsize = 4096;
    out->f_blocks = out->f_bfree = out->f_bavail = 1u << 24;
    out->f_files = out->f_ffree = 1u << 20;
    out->f_namemax = 255;
    return 0;
}

void read_commands() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "cut") cut();
        if (command == "arm") {
            std::string point;
            long count = 0;
            words >> point >> count;
            std::lock_guard<std::mutex> lock(mutex);
            armed_point = point;
            armed_count = count;
            say("armed " + point + " " + std::to_string(count));
        } else if (command == "status") {
            std::lock_guard<std::mutex> lock(mutex);
            say("unsynced " + std::to_string(disk->unsyncedSectors()) + " sectors, folder " +
                (disk->folderUnsynced() ? "unsynced" : "synced"));
        } else if (!command.empty()) {
            say("unknown command: " + command);
        }
    }
    cut();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::cerr << "kelno_powercut_fs <backing folder> <mount point> [drop|torn|lying] [seed]"
                  << std::endl;
        return 2;
    }
    const std::string mode = argc > 3 ? argv[3] : "drop";
    if (mode != "drop" && mode != "torn" && mode != "lying") {
        std::cerr << "kelno_powercut_fs: mode must be drop, torn or lying" << std::endl;
        return 2;
    }
    torn = mode == "torn";
    seed = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : std::random_device{}();
    try {
        static VolatileDisk the_disk(argv[1], mode == "lying" ? VolatileDisk::Mode::lying
                                                              : VolatileDisk::Mode::honest);
        disk = &the_disk;
    } catch (const std::exception& error) {
        std::cerr << "kelno_powercut_fs: " << error.what() << std::endl;
        return 1;
    }

    struct fuse_operations operations {};
    operations.init = fs_init;
    operations.getattr = fs_getattr;
    operations.readdir = fs_readdir;
    operations.create = fs_create;
    operations.open = fs_open;
    operations.release = fs_release;
    operations.read = fs_read;
    operations.write = fs_write;
    operations.truncate = fs_truncate;
    operations.fsync = fs_fsync;
    operations.fsyncdir = fs_fsyncdir;
    operations.unlink = fs_unlink;
    operations.rename = fs_rename;
    operations.chmod = fs_chmod;
    operations.utimens = fs_utimens;
    operations.mkdir = fs_mkdir;
    operations.statfs = fs_statfs;

    std::thread(read_commands).detach();
    // Foreground, single-threaded: a frozen request stops all others, as a
    // disk that lost power answers nothing more.
    std::string program = argv[0];
    std::string mount_point = argv[2];
    std::string foreground = "-f", single = "-s", options = "-o", option_list = "fsname=powercut";
    char* fuse_argv[] = {program.data(), foreground.data(), single.data(), options.data(),
                         option_list.data(), mount_point.data(), nullptr};
    return fuse_main(6, fuse_argv, &operations, nullptr);
}
