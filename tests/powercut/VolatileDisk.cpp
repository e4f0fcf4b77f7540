/*
 * Keeps each file's synced contents in a real backing file and its unsynced writes as whole
 * 512-byte sectors in memory, with names in two maps: live (what programs see) and durable (what
 * the backing folder holds). Reads go through readSector, which takes a dirty sector if there is
 * one and otherwise reads the backing file. A file sync (writeThrough) truncates the backing file,
 * writes the dirty runs and calls fdatasync. A folder sync moves backing files between the work
 * folder and their durable names. tear writes a random half of the dirty sectors before the
 * instance is dropped; a new instance on the folder then loads only the durable state.
 */
#include "VolatileDisk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace kelno_powercut {

namespace {

using Sector = std::array<char, VolatileDisk::sector_size>;

// pwrite may write fewer bytes than asked, so it loops. Any error but EINTR throws
// std::runtime_error, which writeThrough and tear catch.
void write_all(int fd, const char* from, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t done = ::pwrite(fd, from, size, static_cast<off_t>(offset));
        if (done < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("backing write: ") + std::strerror(errno));
        }
        from += done;
        size -= static_cast<std::size_t>(done);
        offset += static_cast<std::uint64_t>(done);
    }
}

}  // namespace

// One file's content, shared through shared_ptr by its live names, its durable name and its open
// handles, so it outlives an unlink while any of them still holds it.
struct VolatileDisk::File {
    std::uint64_t inode = 0;
    std::string base_path;  // the synced contents, in the backing or the work folder
    int fd = -1;            // on base_path
    bool in_work = false;   // removed with the file: no durable name holds it
    std::uint64_t synced_size = 0;
    std::uint64_t size = 0;      // as programs see it
    // Example: synced_size 2000, truncated to 100, then grown back to 2000. zero_from is 100, so
    // bytes 100..1999 read as zeros even though the backing file still holds them until the next
    // sync.
    std::uint64_t zero_from = 0;  // synced bytes from here on were truncated away
    mode_t mode = 0644;
    std::map<std::uint64_t, Sector> dirty;  // unsynced sectors by index

    // Runs when the last owner lets go. A file parked in the work folder loses its backing file; a
    // durably named one keeps it.
    ~File() {
        if (fd >= 0) ::close(fd);
        if (in_work) ::unlink(base_path.c_str());
    }

    // The sector as programs see it now.
    void readSector(std::uint64_t index, Sector& out) const {
        const auto found = dirty.find(index);
        if (found != dirty.end()) {
            out = found->second;
            return;
        }
        out.fill(0);
        const std::uint64_t start = index * sector_size;
        // Reading stops at whichever is lowest: truncation, synced data or visible size. Example:
        // synced 1000, size 1500, sector 1 starts at 512, so 488 bytes are read and the rest stay
        // zero.
        const std::uint64_t end = std::min({zero_from, synced_size, size});
        if (start >= end) return;
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(sector_size, end - start));
        std::size_t got = 0;
        while (got < wanted) {
            const ssize_t done =
                ::pread(fd, out.data() + got, wanted - got, static_cast<off_t>(start + got));
            if (done <= 0) break;  // a backing file shorter than it was: zeros
            got += static_cast<std::size_t>(done);
        }
    }
};

VolatileDisk::VolatileDisk(std::string backing_folder, Mode mode)
    : backing(std::move(backing_folder)), mode(mode) {
    namespace fs = std::filesystem;
    const fs::path work = fs::path(backing) / work_folder;
    std::error_code error;
    // Clears what was left in the work folder, because contents without a durable name do not
    // survive a power loss.
    fs::remove_all(work, error);
    fs::create_directories(work, error);
    if (error) throw std::runtime_error("cannot make " + work.string() + ": " + error.message());
    // Kept open so syncFolder can fsync the folder.
    folder_fd = ::open(backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) {
        throw std::runtime_error("cannot open " + backing + ": " + std::strerror(errno));
    }
    for (const auto& entry : fs::directory_iterator(backing)) {
        const std::string name = entry.path().filename().string();
        if (name == work_folder || !entry.is_regular_file()) continue;
        auto file = std::make_shared<File>();
        file->inode = next_inode++;
        file->base_path = entry.path().string();
        file->fd = ::open(file->base_path.c_str(), O_RDWR | O_CLOEXEC);
        if (file->fd < 0) {
            throw std::runtime_error("cannot open " + file->base_path + ": " +
                                     std::strerror(errno));
        }
        struct stat status;
        ::fstat(file->fd, &status);
        // Everything in the backing folder is synced, so all three sizes start equal.
        file->synced_size = file->size = file->zero_from = static_cast<std::uint64_t>(status.st_size);
        file->mode = status.st_mode & 07777;
        // The same File goes into both maps, so folderUnsynced is false until a name changes.
        live[name] = file;
        durable[name] = file;
    }
}

VolatileDisk::~VolatileDisk() {
    open_files.clear();
    live.clear();
    durable.clear();
    if (folder_fd >= 0) ::close(folder_fd);
}

std::string VolatileDisk::backingPath(const std::string& name) const {
    return backing + "/" + name;
}

std::vector<std::string> VolatileDisk::names() const {
    std::vector<std::string> all;
    for (const auto& entry : live) all.push_back(entry.first);
    return all;
}

int VolatileDisk::attributes(const std::string& name, Attributes& out) const {
    const auto found = live.find(name);
    if (found == live.end()) return -ENOENT;
    out = {found->second->size, static_cast<mode_t>(S_IFREG | found->second->mode),
           found->second->inode};
    return 0;
}

int VolatileDisk::attributesOf(Handle handle, Attributes& out) const {
    FilePtr file;
    if (const int error = find(handle, file); error != 0) return error;
    out = {file->size, static_cast<mode_t>(S_IFREG | file->mode), file->inode};
    return 0;
}

int VolatileDisk::find(Handle handle, FilePtr& file) const {
    const auto found = open_files.find(handle);
    if (found == open_files.end()) return -EBADF;
    file = found->second;
    return 0;
}

// A new file's backing file is named by its inode in the work folder. in_work is set so the
// backing file is removed if the file never gets a durable name.
VolatileDisk::FilePtr VolatileDisk::makeFile(mode_t file_mode) {
    auto file = std::make_shared<File>();
    file->inode = next_inode++;
    file->base_path = backing + "/" + work_folder + "/" + std::to_string(file->inode);
    file->fd = ::open(file->base_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file->fd < 0) return nullptr;
    file->in_work = true;
    file->mode = file_mode & 07777;
    return file;
}

int VolatileDisk::open(const std::string& name, bool create, bool exclusive, bool truncate_it,
                       mode_t file_mode, Handle& handle) {
    // Keeps names inside one flat folder and hides the work folder.
    if (name.empty() || name == work_folder || name.find('/') != std::string::npos) {
        return create ? -EACCES : -ENOENT;
    }
    FilePtr file;
    const auto found = live.find(name);
    if (found != live.end()) {
        if (create && exclusive) return -EEXIST;
        file = found->second;
    } else {
        if (!create) return -ENOENT;
        file = makeFile(file_mode);
        if (!file) return -EIO;
        live[name] = file;
    }
    // Handles only count upward, so a closed handle is never reused within an instance.
    handle = next_handle++;
    open_files[handle] = file;
    // Truncating on open goes through the cached truncate, so it is not durable until a sync.
    if (truncate_it) return truncate(handle, 0);
    return 0;
}

void VolatileDisk::close(Handle handle) { open_files.erase(handle); }

long VolatileDisk::read(Handle handle, char* into, std::size_t size, std::uint64_t offset) const {
    FilePtr file;
    if (const int error = find(handle, file); error != 0) return error;
    if (offset >= file->size) return 0;
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, file->size - offset));
    Sector sector;
    std::size_t done = 0;
    while (done < size) {
        const std::uint64_t at = offset + done;
        const std::uint64_t index = at / sector_size;
        const std::size_t within = static_cast<std::size_t>(at % sector_size);
        // Example: offset 500, size 100. The first part is 12 bytes from sector 0 at 500; the
        // second is 88 bytes from sector 1.
        const std::size_t part = std::min(size - done, sector_size - within);
        file->readSector(index, sector);
        std::memcpy(into + done, sector.data() + within, part);
        done += part;
    }
    return static_cast<long>(done);
}

long VolatileDisk::write(Handle handle, const char* from, std::size_t size, std::uint64_t offset) {
    FilePtr file;
    if (const int error = find(handle, file); error != 0) return error;
    std::size_t done = 0;
    while (done < size) {
        const std::uint64_t at = offset + done;
        const std::uint64_t index = at / sector_size;
        const std::size_t within = static_cast<std::size_t>(at % sector_size);
        const std::size_t part = std::min(size - done, sector_size - within);
        // The first write to a sector copies its current view, so a partial write keeps the bytes
        // around it.
        auto slot = file->dirty.find(index);
        if (slot == file->dirty.end()) {
            Sector current;
            file->readSector(index, current);
            slot = file->dirty.emplace(index, current).first;
        }
        std::memcpy(slot->second.data() + within, from + done, part);
        done += part;
    }
    // The file grows to the end of the write. A gap left before it reads as zeros, since
    // readSector zero-fills.
    file->size = std::max<std::uint64_t>(file->size, offset + size);
    return static_cast<long>(size);
}

int VolatileDisk::truncate(Handle handle, std::uint64_t size) {
    FilePtr file;
    if (const int error = find(handle, file); error != 0) return error;
    File& f = *file;
    if (size < f.size) {
        // What lies past the new end reads as zeros if the file grows again.
        f.dirty.erase(f.dirty.lower_bound((size + sector_size - 1) / sector_size), f.dirty.end());
        if (size % sector_size != 0) {
            const std::uint64_t index = size / sector_size;
            Sector current;
            f.readSector(index, current);
            std::fill(current.begin() + static_cast<long>(size % sector_size), current.end(), 0);
            f.dirty[index] = current;
        }
        // zero_from only ever moves down; the backing file is left alone until a sync.
        f.zero_from = std::min(f.zero_from, size);
    }
    f.size = size;
    return 0;
}

int VolatileDisk::truncate(const std::string& name, std::uint64_t size) {
    Handle handle = 0;
    if (const int error = open(name, false, false, false, 0, handle); error != 0) return error;
    const int result = truncate(handle, size);
    close(handle);
    return result;
}

int VolatileDisk::writeThrough(File& file) {
    try {
        // The backing file is cut to zero_from first, so bytes truncated away become zeros when
        // the next ftruncate extends it again.
        if (file.zero_from < file.synced_size &&
            ::ftruncate(file.fd, static_cast<off_t>(file.zero_from)) != 0) {
            return -errno;
        }
        if (::ftruncate(file.fd, static_cast<off_t>(file.size)) != 0) return -errno;
        // Runs of adjacent sectors go out in one write.
        std::vector<char> run;
        std::uint64_t run_start = 0;
        auto flush_run = [&] {
            if (!run.empty()) write_all(file.fd, run.data(), run.size(), run_start);
            run.clear();
        };
        for (const auto& [index, sector] : file.dirty) {
            const std::uint64_t start = index * sector_size;
            // The dirty map is ordered by index, so nothing after this sector lies within the
            // file.
            if (start >= file.size) break;
            if (run.empty() || run_start + run.size() != start) {
                flush_run();
                run_start = start;
            }
            // The last sector is clipped to the file size, so the write does not lengthen the
            // backing file past it.
            const auto bytes = static_cast<long>(std::min<std::uint64_t>(sector_size, file.size - start));
            run.insert(run.end(), sector.begin(), sector.begin() + bytes);
        }
        flush_run();
    } catch (const std::runtime_error&) {
        return -EIO;
    }
    // The cache is cleared only after fdatasync succeeds. If it fails, the dirty sectors stay and
    // a later sync writes them again.
    if (::fdatasync(file.fd) != 0) return -errno;
    file.dirty.clear();
    file.synced_size = file.zero_from = file.size;
    return 0;
}

int VolatileDisk::sync(Handle handle) {
    FilePtr file;
    if (const int error = find(handle, file); error != 0) return error;
    // A lying disk reports success without writing, so a later cut loses the data.
    if (mode == Mode::lying) return 0;
    return writeThrough(*file);
}

int VolatileDisk::unlink(const std::string& name) {
    // Only the live name goes. The durable name, open handles and backing file remain until
    // syncFolder.
    return live.erase(name) == 1 ? 0 : -ENOENT;
}

int VolatileDisk::rename(const std::string& from, const std::string& to, bool no_replace) {
    const auto found = live.find(from);
    if (found == live.end()) return -ENOENT;
    if (to.empty() || to == work_folder || to.find('/') != std::string::npos) return -EACCES;
    if (from == to) return 0;
    // Without no_replace, a rename over an existing name drops that name's File from live.
    if (no_replace && live.count(to) != 0) return -EEXIST;
    FilePtr file = found->second;
    live.erase(found);
    live[to] = file;
    return 0;
}

int VolatileDisk::chmod(const std::string& name, mode_t file_mode) {
    const auto found = live.find(name);
    if (found == live.end()) return -ENOENT;
    found->second->mode = file_mode & 07777;
    return 0;
}

int VolatileDisk::syncFolder() {
    if (mode == Mode::lying) return 0;
    // First every synced content whose name changes or goes leaves its name,
    // then each takes its new one: swaps and chains of renames need no order.
    for (auto& [name, file] : durable) {
        const auto now = live.find(name);
        // A name still mapped to the same File needs no move.
        if (now != live.end() && now->second == file) continue;
        const std::string parked =
            backing + "/" + work_folder + "/" + std::to_string(file->inode);
        // Parked paths use the inode, which is distinct for each file, so they never collide.
        // Example: swapping a and b parks both files, then each takes the other's name in the
        // second loop.
        if (::rename(file->base_path.c_str(), parked.c_str()) != 0) return -errno;
        file->base_path = parked;
        file->in_work = true;
    }
    for (auto& [name, file] : live) {
        const auto before = durable.find(name);
        if (before != durable.end() && before->second == file) continue;
        const std::string named = backingPath(name);
        // A file created since the last folder sync is already parked under its inode by makeFile.
        if (::rename(file->base_path.c_str(), named.c_str()) != 0) return -errno;
        file->base_path = named;
        file->in_work = false;
    }
    // A File now held by neither map nor any handle is destroyed, and its parked backing file is
    // unlinked because in_work is set.
    durable = live;
    // The fsync on the folder makes the renames durable.
    if (::fsync(folder_fd) != 0) return -errno;
    return 0;
}

std::size_t VolatileDisk::unsyncedSectors() const {
    std::size_t count = 0;
    std::vector<const File*> seen;
    // A file can sit under several names and in both maps; seen makes its sectors count once.
    for (const auto* names : {&live, &durable}) {
        for (const auto& entry : *names) {
            if (std::find(seen.begin(), seen.end(), entry.second.get()) != seen.end()) continue;
            seen.push_back(entry.second.get());
            count += entry.second->dirty.size();
        }
    }
    return count;
}

// The maps compare by name and by File identity.
bool VolatileDisk::folderUnsynced() const { return live != durable; }

std::size_t VolatileDisk::tear(std::mt19937_64& random) {
    std::size_t kept = 0;
    std::bernoulli_distribution keep(0.5);
    // Only durable files are torn; files in the work folder are lost at the cut anyway.
    for (auto& [name, file] : durable) {
        for (const auto& [index, sector] : file->dirty) {
            const std::uint64_t start = index * sector_size;
            // The size is metadata: what lies past the synced size is lost.
            if (start >= file->synced_size) break;
            if (!keep(random)) continue;
            const auto bytes = static_cast<std::size_t>(
                std::min<std::uint64_t>(sector_size, file->synced_size - start));
            try {
                write_all(file->fd, sector.data(), bytes, start);
            } catch (const std::runtime_error&) {
                // A sector whose write failed is skipped and not counted as kept.
                continue;
            }
            ++kept;
        }
        ::fdatasync(file->fd);
    }
    return kept;
}

}  // namespace kelno_powercut
