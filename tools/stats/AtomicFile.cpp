/*
 * Replaces a file by writing the whole text to a hidden temporary file beside it, flushing that
 * file to disk and renaming it over the target. A reader of the target therefore finds either the
 * old contents or the new. temporary_path names the temporary file, and write_all loops until
 * every byte is written. write_file_atomically runs open, write, fsync, close and rename in that
 * order, and unlinks the temporary file when any step after open fails.
 */
#include "AtomicFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace kelno_tools {

namespace {

// In the same directory, so that the rename stays on one file system; with a
// leading dot and without the ".prom" ending, so node_exporter's textfile
// collector never reads it half written.
std::string temporary_path(const std::string& path) {
    // For "/var/lib/x/kelno.prom" in process 42 this gives "/var/lib/x/.kelno.prom.tmp-42", and a
    // bare "kelno.prom" gives ".kelno.prom.tmp-42".
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return directory + "." + name + ".tmp-" + std::to_string(::getpid());
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

bool write_file_atomically(const std::string& path, const std::string& text) {
    const std::string temporary = temporary_path(path);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::cerr << "cannot write " << temporary << ": " << std::strerror(errno) << std::endl;
        return false;
    }
    bool written = write_all(fd, text) && ::fsync(fd) == 0;
    // Saved before close, which may change errno, so that a failed write or fsync is reported with
    // its own cause.
    const int write_error = errno;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = written ? errno : write_error;
        std::cerr << "cannot replace " << path << ": " << std::strerror(error) << std::endl;
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace kelno_tools
