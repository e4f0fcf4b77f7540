/*
 * Converts between Kelno messages and NATS messages for the bridge. to_nats puts a message on the
 * subject built from its first push route and application id. It carries the id, the protocol
 * headers and the routes as escaped NATS headers. from_nats reads those headers back with the
 * reverse of subject_token and fills in every header that a message published without them lacks.
 * id_of reads a published message's id for its PubAck. A header that is present but not in the
 * escaped form raises a ProtocolError and is not taken as it stands.
 */
#include "MessageCodec.hpp"

#include <nats/nats.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include <kelnom/Exception.hpp>
#include <kelnom/Payload.hpp>

#include "SubjectNames.hpp"

namespace kelno_bridge {

const char* const _route_header = "Kelno-route";
const char* const _id_header = "Nats-Msg-Id";

namespace {

const std::string kelno_header_prefix = "Kelno-";

// Gives nothing both when the header is absent and when the library returns an error or no value,
// so callers cannot tell these cases apart.
std::optional<std::string> header(natsMsg* msg, const std::string& key) {
    const char* value = nullptr;
    if (natsMsgHeader_Get(msg, key.c_str(), &value) != NATS_OK || value == nullptr)
        return std::nullopt;
    return std::string(value);
}

// Reads Kelno-<key> and unescapes it. An absent header gives nothing. A present one that
// name_of_token rejects, such as "%4", throws instead of falling back to a default.
std::optional<std::string> kelno_header(natsMsg* msg, const std::string& key) {
    auto value = header(msg, kelno_header_prefix + key);
    if (!value) return std::nullopt;
    std::string name;
    if (!name_of_token(*value, name))
        throw kelnom::ProtocolError("Header " + kelno_header_prefix + key +
                                    " is not escaped as the bridge escapes: \"" + *value + "\"");
    return name;
}

// Stable across redeliveries and across bridges on one stream.
std::string id_from_sequence(const std::string& stream, std::uint64_t sequence) {
    // A 32-bit multiply-xor hash of the stream name fills the first group. The low 48 bits of the
    // sequence fill the last group, in UUID-shaped text whose middle groups are fixed. Stream
    // sequence 5 gives "<8 hex digits>-0000-4000-8000-000000000005". The 40-byte buffer holds the
    // 36 characters and the terminator.
    std::uint32_t hash = 2166136261u;
    for (const char c : stream) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012llx", hash,
                  static_cast<unsigned long long>(sequence & 0xffffffffffffULL));
    return text;
}

// The application id from the subject: what follows <prefix>.to.<node>.
std::string app_id_from_subject(const std::string& subject, const std::string& prefix) {
    const std::string head = prefix + ".to.";
    // rfind at position 0 is a prefix test. A subject outside <prefix>.to. gives an empty id, and
    // so does one with no token after the node.
    if (subject.rfind(head, 0) != 0) return {};
    const auto node_end = subject.find('.', head.size());
    if (node_end == std::string::npos) return {};
    std::string app_id;
    // With prefix "kelno", the subject "kelno.to.mid.a.b" leaves rest "a.b" and gives the id
    // "a.b". Each token is unescaped, and a token that name_of_token rejects is kept as written.
    std::string rest = subject.substr(node_end + 1);
    std::size_t start = 0;
    // Deeper subjects (a.b) join their tokens with '.' again.
    while (true) {
        const auto dot = rest.find('.', start);
        std::string name;
        const std::string token = rest.substr(start, dot == std::string::npos ? dot : dot - start);
        if (!name_of_token(token, name)) name = token;
        app_id += name;
        if (dot == std::string::npos) break;
        app_id += '.';
        start = dot + 1;
    }
    return app_id;
}

}  // namespace

natsMsg* to_nats(const kelnom::Message& message, const std::string& subject_prefix) {
    const auto& routes = message.pushRoutes();
    const std::string subject = message_subject(subject_prefix, routes.empty() ? "" : routes.front(),
                                                !routes.empty(), message.appId());
    natsMsg* msg = nullptr;
    const auto& payload = message.payload();
    if (natsMsg_Create(&msg, subject.c_str(), nullptr, payload.getBuffer(),
                       static_cast<int>(payload.size())) != NATS_OK)
        return nullptr;
    // good && … stops calling the library after the first failed header. Any failure destroys the
    // half-built message, so the caller owns nothing.
    bool good = natsMsgHeader_Set(msg, _id_header, message.msgId().c_str()) == NATS_OK;
    for (const auto& [key, value] : message.create_protocol_headers()) {
        if (key == "p_size") continue;  // the data's own length
        good = good && natsMsgHeader_Set(msg, (kelno_header_prefix + key).c_str(),
                                         subject_token(value).c_str()) == NATS_OK;
    }
    for (const auto& route : routes) {
        // Add keeps earlier values, unlike Set, so routes [top, mid] become two Kelno-route
        // headers in that order.
        good = good && natsMsgHeader_Add(msg, _route_header, subject_token(route).c_str()) == NATS_OK;
    }
    if (!good) {
        natsMsg_Destroy(msg);
        return nullptr;
    }
    return msg;
}

std::unique_ptr<kelnom::Message> from_nats(natsMsg* msg, const std::string& node_name,
                                           const std::string& subject_prefix,
                                           const std::string& stream) {
    kelnom::HeaderMap headers;
    // The id comes from Kelno-id first, then from Nats-Msg-Id, and only then from the JetStream
    // stream sequence. A redelivered message without either header therefore gets the same made-up
    // id each time.
    auto id = kelno_header(msg, "id");
    if (!id) id = header(msg, _id_header);
    if (!id) {
        jsMsgMetaData* meta = nullptr;
        if (natsMsg_GetMetaData(&meta, msg) != NATS_OK)
            throw kelnom::ProtocolError("A message without an id and without JetStream metadata");
        id = id_from_sequence(stream, meta->Sequence.Stream);
        jsMsgMetaData_Destroy(meta);
    }
    headers["id"] = *id;
    const auto app_id = kelno_header(msg, "app_id");
    headers["app_id"] = app_id ? *app_id : app_id_from_subject(natsMsg_GetSubject(msg), subject_prefix);
    // These are the defaults for a message published without Kelno headers: "0" for valid_for and
    // ack_mode, "," for origin and TEXT for the payload type.
    headers["valid_for"] = kelno_header(msg, "valid_for").value_or("0");
    headers["ack_mode"] = kelno_header(msg, "ack_mode").value_or("0");
    headers["origin"] = kelno_header(msg, "origin").value_or(",");
    const std::string type = kelno_header(msg, "p_type").value_or("TEXT");

    std::vector<std::string> routes;
    const char** values = nullptr;
    int count = 0;
    if (natsMsgHeader_Values(msg, _route_header, &values, &count) == NATS_OK) {
        for (int i = 0; i < count; ++i) {
            std::string route;
            if (!name_of_token(values[i], route))
                throw kelnom::ProtocolError(std::string("Header ") + _route_header +
                                            " is not escaped as the bridge escapes: \"" +
                                            values[i] + "\"");
            routes.push_back(std::move(route));
        }
        // natsMsgHeader_Values allocates only the array; the strings stay with the message.
        free(values);
    }
    // The top node keeps it under its first route: it must be the node whose
    // consumer took it.
    if (routes.empty() || routes.front() != node_name) routes.insert(routes.begin(), node_name);

    const int length = natsMsg_GetDataLength(msg);
    kelnom::Payload payload(static_cast<std::uint32_t>(length), type);
    if (length > 0) std::memcpy(payload.getBuffer(), natsMsg_GetData(msg), length);
    return std::make_unique<kelnom::Message>(std::move(payload), std::move(routes), headers);
}

// Empty when the message carries no Nats-Msg-Id.
std::string id_of(natsMsg* msg) { return header(msg, _id_header).value_or(""); }

}  // namespace kelno_bridge
