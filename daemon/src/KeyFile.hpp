#pragma once

#include <optional>
#include <string>

#include <cplt/Curve.hpp>

namespace kelnod {

// A node's CURVE key pair lives in a properties file of its own:
//   public_key=<40 characters of Z85>
//   secret_key=<40 characters of Z85>
// It must be private to its owner, for whoever reads the secret key can speak
// as this node. A key is its 40 characters, '#' included ('#' is a Z85
// digit); a comment may follow it after a blank, and a line that begins with
// '#' and holds no key is a comment.

// The key at the start of `text`: its first 40 characters when they are Z85
// and nothing but blanks and a '#' comment follows. Nothing otherwise.
std::optional<std::string> leading_key(const std::string& text);

// Reads and checks a key file. kelnou::GeneralException naming the file and
// what is wrong when it cannot be read, a key is missing or malformed, the
// public key does not belong to the secret key, or group or others may read it.
cplt::CurveKeyPair read_key_file(const std::string& path);

// The upstream node's public key from a file of its own
// (kelno.forwarder.server_key_file): one line with the key, as
// `kelnod --generate-keys` prints it, or a `public_key=` line; blank and
// comment lines may be around it. kelnou::GeneralException naming the file
// and the fault when it cannot be read, holds no key or more than one, or
// holds a secret key: that one stays on the node it belongs to.
std::string read_public_key_file(const std::string& path);

// `kelnod --generate-keys FILE`: writes a fresh pair to a new file that only
// its owner may read, prints the public key and returns 0; an existing file is
// never overwritten. The public key never holds '#', so that it can be written
// in a configuration file. On failure: a report and 1.
int generate_key_file(const std::string& path);

}  // namespace kelnod
