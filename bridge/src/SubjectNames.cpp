/*
 * Escapes names into NATS subject tokens and durable consumer names, and back. subject_token and
 * name_of_token reverse each other, both writing '%' followed by two upper-case hex digits.
 * durable_name writes '=' instead, and no reverse for it is defined here. message_subject and
 * node_filter assemble subjects from escaped tokens.
 */
#include "SubjectNames.hpp"

namespace kelno_bridge {

namespace {

const char* const hex_digits = "0123456789ABCDEF";

// The high nibble comes first, so byte 0x2E ('.') becomes "%2E" or "=2E".
void append_escaped(std::string& out, char escape, unsigned char byte) {
    out += escape;
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 0x0f];
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Only upper-case digits are accepted, as append_escaped writes them, so "%2e" fails.
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string subject_token(const std::string& name) {
    if (name.empty()) return "%";
    if (name == "_") return "%5F";
    std::string token;
    token.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // 0x21 to 0x7e is printable ASCII without the space, so "a b" becomes "a%20b" and "a.b"
        // becomes "a%2Eb".
        const bool plain = byte > 0x20 && byte < 0x7f && c != '.' && c != '*' && c != '>' &&
                           c != '%';
        if (plain) {
            token += c;
        } else {
            append_escaped(token, '%', byte);
        }
    }
    return token;
}

bool name_of_token(const std::string& token, std::string& name) {
    name.clear();
    if (token == "%") return true;
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] != '%') {
            name += token[i];
            continue;
        }
        // A '%' needs two more characters after it, so "%4" and a trailing '%' fail. Characters
        // other than '%' are copied unchecked.
        if (i + 2 >= token.size()) return false;
        const int high = hex_value(token[i + 1]);
        const int low = hex_value(token[i + 2]);
        if (high < 0 || low < 0) return false;
        name += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

std::string message_subject(const std::string& prefix, const std::string& first_route_or_empty,
                            bool has_route, const std::string& app_id) {
    return prefix + ".to." + (has_route ? subject_token(first_route_or_empty) : "_") + "." +
           subject_token(app_id);
}

std::string node_filter(const std::string& prefix, const std::string& node_name) {
    return prefix + ".to." + subject_token(node_name) + ".>";
}

std::string durable_name(const std::string& node_name) {
    std::string name = "kelno_";
    for (const char c : node_name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (plain) {
            name += c;
        } else {
            // For example, "a.b" gives "kelno_a=2Eb".
            append_escaped(name, '=', byte);
        }
    }
    return name;
}

}  // namespace kelno_bridge
