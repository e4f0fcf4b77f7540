#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelno_powercut {

// A disk with a volatile write cache, over a backing folder that holds only
// what was synced. One flat folder of regular files (what a store needs):
//   - a write or truncate lives in memory until the file is synced
//     (fsync/fdatasync); reads see it;
//   - a create, rename or unlink lives in memory until the folder is synced;
//   - a cut forgets everything not synced; a torn cut first keeps a random
//     subset of the unsynced 512-byte sectors within each durable file's
//     synced size, as a disk that wrote some of its cache in any order;
//   - a lying disk does nothing at a sync.
// The backing folder is a plain mirror of the durable state: its files are the
// durable names with their synced contents (files without a durable name yet
// wait in a hidden work folder, emptied at every start). So a new instance on
// the same folder is the disk after power came back.
// Errors are negative errno values, as FUSE wants them. Not thread-safe.
class VolatileDisk {
public:
    static constexpr std::size_t sector_size = 512;
    static constexpr const char* work_folder = ".powercut-work";

    enum class Mode { honest, lying };

    // Loads the durable state of `backing` (an existing folder). Throws
    // std::runtime_error when it cannot be read.
    explicit VolatileDisk(std::string backing, Mode mode = Mode::honest);
    ~VolatileDisk();
    VolatileDisk(const VolatileDisk&) = delete;
    VolatileDisk& operator=(const VolatileDisk&) = delete;

    struct Attributes {
        std::uint64_t size = 0;
        mode_t mode = 0;
        std::uint64_t inode = 0;
    };

    // A file's handle while open: it keeps an unlinked file readable.
    using Handle = std::uint64_t;

    std::vector<std::string> names() const;
    int attributes(const std::string& name, Attributes& out) const;
    int attributesOf(Handle handle, Attributes& out) const;
    // Opens `name`, creating it when `create` (a new file is empty).
    int open(const std::string& name, bool create, bool exclusive, bool truncate, mode_t mode,
             Handle& handle);
    void close(Handle handle);
    // Bytes read or written, or a negative errno.
    long read(Handle handle, char* into, std::size_t size, std::uint64_t offset) const;
    long write(Handle handle, const char* from, std::size_t size, std::uint64_t offset);
    int truncate(Handle handle, std::uint64_t size);
    int truncate(const std::string& name, std::uint64_t size);
    int sync(Handle handle);
    int unlink(const std::string& name);
    int rename(const std::string& from, const std::string& to, bool no_replace);
    int chmod(const std::string& name, mode_t mode);
    // Makes the folder's names durable as they are now.
    int syncFolder();

    // What a cut would throw away now.
    std::size_t unsyncedSectors() const;
    bool folderUnsynced() const;

    // Writes a random subset of the unsynced sectors of the durably named
    // files into their synced contents (each kept with probability 1/2), as a
    // torn cut leaves them. Returns how many were kept. Call it only right
    // before the instance is dropped: memory no longer tells what was synced.
    std::size_t tear(std::mt19937_64& random);

private:
    struct File;
    using FilePtr = std::shared_ptr<File>;

    int find(Handle handle, FilePtr& file) const;
    FilePtr makeFile(mode_t mode);
    int writeThrough(File& file);
    std::string backingPath(const std::string& name) const;

    std::string backing;
    Mode mode;
    int folder_fd = -1;
    std::uint64_t next_inode = 1;
    Handle next_handle = 1;
    std::map<std::string, FilePtr> live;     // the names as programs see them
    std::map<std::string, FilePtr> durable;  // the names the backing folder has
    std::map<Handle, FilePtr> open_files;
};

}  // namespace kelno_powercut
