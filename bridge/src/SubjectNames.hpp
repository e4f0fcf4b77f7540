#pragma once

#include <string>

namespace kelno_bridge {

// Node names and application ids become subject tokens. NATS gives '.' (the
// token separator), '*' and '>' (wildcards) and white space a meaning of
// their own, so those bytes, '%' itself, control bytes and bytes above 0x7e
// are written as '%' and two upper-case hex digits. "_" stands for "no
// route", so a name that is exactly "_" is written "%5F"; an empty name is
// written "%" (no escape produces it alone).
std::string subject_token(const std::string& name);
// The reverse of subject_token; nothing when `token` is not one it makes.
bool name_of_token(const std::string& token, std::string& name);

// The subject a message is published on:
// <prefix>.to.<first push route, or _>.<application id>.
std::string message_subject(const std::string& prefix, const std::string& first_route_or_empty,
                            bool has_route, const std::string& app_id);
// What the consumer of one node name takes: <prefix>.to.<node>.>
std::string node_filter(const std::string& prefix, const std::string& node_name);
// A durable consumer name for a node: "kelno_" and the name, with every byte
// other than letters, digits, '-' and '_' as '=' and two hex digits (consumer
// names take no '.', '*', '>', white space or path separators).
std::string durable_name(const std::string& node_name);

}  // namespace kelno_bridge
