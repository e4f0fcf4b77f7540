/*
 * Sets up the CURVE-secured ROUTER port and turns its socket monitor's events into refusal records
 * and reports. The constructor builds the ZAP handler from the authorized keys before the port. It
 * then makes the socket a CURVE server with this node's secret key and enforces the ZAP domain,
 * and only then binds. reloadKeys() swaps the key set and, when the swap answers true, closes
 * every accepted connection on the bound port.
 */
#include "SecurePort.hpp"

#include "AcceptedConnections.hpp"
#include "Console.hpp"

namespace kelnod {

namespace {

int monitored_events(const Settings& settings) {
    int events = cplt::SocketMonitor::handshake_failed_protocol |
                 cplt::SocketMonitor::handshake_failed_no_detail |
                 cplt::SocketMonitor::handshake_succeeded;
    // Disconnects are watched only when a message size limit is set, because only then can a
    // closed connection stand for an oversized message; with 0 no disconnect is reported.
    if (settings.max_message_size > 0) events |= cplt::SocketMonitor::disconnected;
    return events;
}

}  // namespace

SecurePort::SecurePort(const Settings& settings)
    : zap(AuthorizedKeys(settings.security.authorized_keys_path), refusals),
      port(settings, "|secure", "secure "),
      monitor(port.socket, monitored_events(settings)),
      endpoint("tcp://*:" + std::to_string(*settings.security.secure_port)),
      bound_port(*settings.security.secure_port),
      max_message_size(settings.max_message_size) {
    port.socket.setCurveServer(settings.security.own_keys->secret_key);
    // Both options are set before bind, so the socket listens with CURVE and the ZAP check from
    // its first connection.
    port.socket.setZapDomainEnforced(ZapHandler::_domain);
    port.socket.bind(endpoint);
}

void SecurePort::reloadKeys(const std::string& authorized_keys_path) {
    // When replaceKeys answers false, the new keys are still in place but no connection is closed.
    if (!zap.replaceKeys(AuthorizedKeys(authorized_keys_path))) return;
    const std::size_t closed = close_accepted_connections(bound_port);
    say("Secure port: a key was removed from the authorized keys; " + std::to_string(closed) +
        " connections closed, the peers whose keys remain connect again");
}

void SecurePort::readMonitor() {
    while (auto event = monitor.next()) {
        // On a bound socket ZeroMQ names the port, not the peer, for these.
        const std::string who = "a peer of " + endpoint;
        switch (event->event) {
            case cplt::SocketMonitor::handshake_failed_protocol:
            case cplt::SocketMonitor::handshake_failed_no_detail:
                refusals.refused(who,
                                 "no CURVE handshake with this node's public key (a plaintext "
                                 "peer, or a wrong kelno.forwarder.server_key)");
                break;
            case cplt::SocketMonitor::handshake_succeeded:
                refusals.letIn(who);
                break;
            case cplt::SocketMonitor::disconnected:
                report("secure port: a connection was closed; its peer left, or sent a message "
                       "over " + std::to_string(max_message_size) +
                       " bytes (kelno.max_message_size)");
                break;
            default:
                break;
        }
    }
}

}  // namespace kelnod
