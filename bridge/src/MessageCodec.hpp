#pragma once

#include <memory>
#include <string>

#include <kelnom/Message.hpp>

typedef struct __natsMsg natsMsg;

namespace kelno_bridge {

// Kelno messages as NATS messages and back. The Kelno headers travel as NATS
// headers named "Kelno-" and the header's own name (Kelno-id, Kelno-app_id,
// Kelno-valid_for, Kelno-ack_mode, Kelno-origin, Kelno-p_type), one
// "Kelno-route" per push route in order, and the id once more as
// Nats-Msg-Id, which JetStream deduplicates by. Values are escaped as
// subject tokens are (SubjectNames.hpp), so that no byte of a Kelno value
// can break a header line. The payload is the message's data.
extern const char* const _route_header;
extern const char* const _id_header;

// A new NATS message for `message` on its subject; null when the client
// library refuses it (out of memory).
natsMsg* to_nats(const kelnom::Message& message, const std::string& subject_prefix);

// The Kelno message that a message taken from node `node_name`'s consumer
// stands for. A message published in the data centre may carry none of the
// Kelno headers: its id is then Nats-Msg-Id, or one made from the stream and
// its sequence (the same at every redelivery); its application id comes from
// the subject; its route is the node; it is valid without limit, asks for no
// acknowledgement and has the payload type "TEXT". Raises when a header it
// carries cannot be read (kelnou::Exception, or std::logic_error from a
// number).
std::unique_ptr<kelnom::Message> from_nats(natsMsg* msg, const std::string& node_name,
                                           const std::string& subject_prefix,
                                           const std::string& stream);

// The Kelno id a published NATS message carries (its Nats-Msg-Id).
std::string id_of(natsMsg* msg);

}  // namespace kelno_bridge
