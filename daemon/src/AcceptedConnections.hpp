#pragma once

#include <cstddef>

namespace kelnod {

// Shuts down every TCP connection of this process that was accepted on the
// local port `port` (not the listening socket itself), and returns how many.
// ZeroMQ owns these descriptors: it sees each connection end as if its peer
// had left, and a connecting peer connects again. Only sockets whose own
// address has that port are touched, so a descriptor reused meanwhile for
// anything else is left alone.
std::size_t close_accepted_connections(int port);

}  // namespace kelnod
