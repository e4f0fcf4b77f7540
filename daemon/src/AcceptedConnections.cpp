/*
 * Shuts down the TCP connections this process accepted on one local port while leaving the
 * listener open. open_descriptors lists the process's descriptors from /proc/self/fd. accepted_on
 * keeps only connected sockets whose local IPv4 or IPv6 port matches. Each match is shut down for
 * both directions rather than closed, so the descriptor stays with ZeroMQ.
 */
#include "AcceptedConnections.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <vector>

namespace kelnod {

namespace {

bool accepted_on(int fd, int port) {
    // A connection has a peer; the listening socket, and whatever is no socket, has none.
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return false;
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return false;
    if (own.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(own).sin_port) == port;
    }
    if (own.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(own).sin6_port) == port;
    }
    return false;
}

std::vector<int> open_descriptors() {
    std::vector<int> descriptors;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return descriptors;
    while (const dirent* entry = ::readdir(directory)) {
        // Skips "." and "..", whose names do not start with a digit.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int fd = std::atoi(entry->d_name);
        // The directory's own descriptor is listed too and closes with it, so it is left out.
        if (fd != ::dirfd(directory)) descriptors.push_back(fd);
    }
    ::closedir(directory);
    return descriptors;
}

}  // namespace

std::size_t close_accepted_connections(int port) {
    std::size_t closed = 0;
    for (const int fd : open_descriptors()) {
        // Only successful shutdowns count, so a descriptor closed since the listing is not
        // counted.
        if (accepted_on(fd, port) && ::shutdown(fd, SHUT_RDWR) == 0) ++closed;
    }
    return closed;
}

}  // namespace kelnod
