// Secure links between nodes: the secure port lets in only the authorized
// CURVE keys and serves them as the channeler does; the forwarder as a CURVE
// client; key files; bind addresses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <zmq.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "DaemonProcess.hpp"
#include "FreePort.hpp"
#include "LocalClient.hpp"
#include "RawPeer.hpp"
#include "TempDir.hpp"

namespace kelno_test {
namespace {

// Tests that expect nothing to arrive pass only after this wait has run out, so each such check
// adds this much to the run; a reply slower than this would go unnoticed.
constexpr auto kSilence = std::chrono::milliseconds(300);  // how long "nothing came" waits

// A CURVE key pair in the Z85 text form that zmq_curve_keypair writes. The tests treat each key as
// 40 characters.
struct KeyPair {
    std::string public_key;
    std::string secret_key;
};

KeyPair fresh_pair() {
    // zmq_curve_keypair writes 40 Z85 characters and a terminating NUL into each buffer, hence 41
    // bytes.
    char public_key[41];
    char secret_key[41];
    zmq_curve_keypair(public_key, secret_key);
    // Each char array becomes a std::string up to its NUL, so both strings hold exactly 40
    // characters.
    return {public_key, secret_key};
}

// Reads the whole file into a string. The key-generation test uses it to show that a refused
// second run left the file byte for byte as it was.
std::string file_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs kelnod --generate-keys; its standard output without the line break.
std::string generate_keys(const std::string& path) {
    // The status check is an EXPECT rather than an ASSERT because this helper returns a value. A
    // failed run still returns whatever the generator printed, and the checks that use the key
    // then fail with kelnod's stderr attached.
    ChildProcess generator({kelnod_path(), "--generate-keys", path});
    EXPECT_EQ(generator.waitExit(), 0) << generator.err();
    std::string key = generator.out();
    // Only one trailing line break is dropped, so the key can be spliced into configuration text
    // and compared with the node's log lines as it stands.
    if (!key.empty() && key.back() == '\n') key.pop_back();
    return key;
}

// A node "up" with a secure port, and the keys of two peers it authorizes: a
// downstream kelnod's key file and a raw peer's pair.
struct SecureNode {
    // The optional builder gets the half-built node so a case can write or name its own list. All
    // members are already initialised when it runs, so dir, raw and both key files are ready for
    // it to use.
    explicit SecureNode(const std::function<std::string(SecureNode&)>& authorized_file = {}) {
        // Both key files are written by kelnod itself. up_public later serves as the server key
        // for the forwarder below and for every raw peer.
        up_public = generate_keys(up_key_file);
        down_public = generate_keys(down_key_file);
        // By default two keys are authorised: the downstream node's and the raw pair's. A comment
        // line, a blank line and a trailing comment after the raw key make every start also
        // exercise the list parser.
        authorized_keys =
            authorized_file ? authorized_file(*this)
                            : dir.write("authorized", "# who may come in\n" + down_public +
                                                          "\n\n" + raw.public_key + "  # a tester\n");
        DaemonOptions options;
        options.node_name = "up";
        // The plaintext channeler is bound to loopback. With the default * the node warns that
        // peers can bypass the secure port, as the last test shows.
        options.extra_config = "kelno.channeler.bind=127.0.0.1\nkelno.secure.port=" +
                               std::to_string(secure_port) + "\nkelno.secure.key_file=" +
                               up_key_file + "\nkelno.secure.authorized_keys=" + authorized_keys +
                               "\n";
        // The daemon starts last, once its key file and authorised list are on disk.
        node = std::make_unique<DaemonProcess>(options);
    }
    // The node below is stopped before the node it is chained to, the reverse of the order they
    // started in.
    ~SecureNode() {
        if (lower) expect_orderly_stop(*lower);
        expect_orderly_stop(*node);
    }

    std::string secureEndpoint() const { return "tcp://127.0.0.1:" + std::to_string(secure_port); }
    // This is the upper node's stderr. Tests search it for refusal reports and attach it to
    // failures as context.
    std::string err() const { return node->process().err(); }

    // A kelnod "down" chained to the secure port.
    DaemonProcess& startLower() {
        // The lower node reaches up through the secure port only.
        DaemonOptions options;
        options.node_name = "down";
        options.upstream = secureEndpoint();
        // Setting server_key makes the forwarder a CURVE client that expects up's public key.
        // key_file supplies down's own pair, whose public key is on up's authorised list.
        options.extra_config = "kelno.forwarder.server_key=" + up_public +
                               "\nkelno.secure.key_file=" + down_key_file + "\n";
        // It is held in `lower` so the destructor stops it first. Each call starts a new node in
        // its place.
        lower = std::make_unique<DaemonProcess>(options);
        return *lower;
    }

    // A raw DEALER on the secure port with the authorized raw pair.
    std::unique_ptr<RawPeer> authorizedPeer(const std::string& identity) {
        // The identity is passed through as given; the tests use forwarder-like names such as
        // "tester|fwd|1".
        auto peer = std::make_unique<RawPeer>(ZMQ_DEALER, identity);
        // CURVE options are set before connect, because ZeroMQ applies a socket's security options
        // when it connects. The server key is up's, and the client pair is the authorised raw
        // pair.
        peer->useCurve(up_public, raw.public_key, raw.secret_key);
        peer->connect(secureEndpoint());
        return peer;
    }

    // dir must stay declared first. The key-file paths below are initialised from dir.path() in
    // declaration order.
    TempDir dir;
    std::string up_key_file = dir.path() + "/up.key";
    std::string down_key_file = dir.path() + "/down.key";
    std::string up_public;
    std::string down_public;
    // This pair is made in-process and never written to a key file. Only its public key reaches
    // the node, through the authorised list.
    KeyPair raw = fresh_pair();
    // The port is chosen before the node starts, so the configuration can name it.
    int secure_port = free_port();
    std::string authorized_keys;
    // The node is built in the constructor body, after its keys exist. `lower` stays empty unless
    // startLower is called.
    std::unique_ptr<DaemonProcess> node;
    std::unique_ptr<DaemonProcess> lower;
};

// Passed up through the secure port, and kept above for the node below and
// fetched down by its inbox poll.
TEST(SecurePort, AnAuthorizedNodeChainsThroughItBothWays) {
    SecureNode up;
    DaemonProcess& down = up.startLower();
    // The tests go on only after up has printed its record for "down", which shows the node below
    // has reached it through the secure port.
    ASSERT_TRUE(up.node->process().waitForOut("{\"down\":null}\n")) << up.err();
    LocalClient up_client(*up.node);
    LocalClient down_client(down);

    WireMessage for_down;
    for_down.routes = {"down"};
    // The local client's request is answered with the acknowledgement frames carrying the
    // message's id.
    ASSERT_EQ(up_client.request(for_down.frames()), ack_frames(for_down.id));
    // The message routed to "down" is published above and, after crossing the secure link, below,
    // with identical frames.
    EXPECT_EQ(up_client.nextPublication(), publication_frames(for_down));
    EXPECT_EQ(down_client.nextPublication(), publication_frames(for_down));
    // Once the node below has fetched and acknowledged the message, up keeps nothing more for
    // "down".
    EXPECT_TRUE(up_client.waitUntilNothingKeptFor("down"));

    WireMessage from_down;
    from_down.routes = {"up"};
    ASSERT_EQ(down_client.request(from_down.frames()), ack_frames(from_down.id));
    WireMessage passed_up = from_down;
    // The copy going upward gains an origin of "down,". passed_up is the form expected at every
    // point after the request.
    passed_up.origin = "down,";
    EXPECT_EQ(down_client.nextPublication(), publication_frames(passed_up));
    EXPECT_EQ(up_client.nextPublication(), publication_frames(passed_up));
    // Kept above for "up"; the copy below went with the acknowledgement.
    EXPECT_EQ(up_client.request(inbox_frames("up", "clnt")), passed_up.frames());
    EXPECT_TRUE(down_client.waitUntilNothingKeptFor("up"));

    // These log lines show that both ends used CURVE with up's key.
    EXPECT_TRUE(down.process().waitForOut("Forwarder over CURVE, server key " + up.up_public));
    EXPECT_TRUE(up.node->process().waitForOut("Secure port: [" + std::to_string(up.secure_port) +
                                              "] CURVE, public key " + up.up_public));
    // An authorised chain produces no refusal above and nothing at all on stderr below.
    EXPECT_EQ(up.err().find("refused"), std::string::npos) << up.err();
    EXPECT_EQ(down.process().err(), "");
}

// Each refused peer tries to send a message for "victim", to poll what is kept
// for "victim", and to acknowledge (and so delete) it; none of it happens, the
// refusal is reported once however often it tries, and the node serves an
// authorized peer from the same address as before.
TEST(SecurePort, RefusedPeersCanNeitherSendNorPollNorAcknowledge) {
    struct Case {
        std::string what;
        // Runs on the intruder before it connects, so any CURVE options it sets take effect.
        std::function<void(RawPeer&, const SecureNode&)> prepare;
        std::string refused;  // the report
        std::string let_in;   // the report when the authorized peer comes in after it
    };
    // As the cases show, a failed handshake (wrong server key or no CURVE at all) is reported by
    // address only, as by_monitor. A completed handshake with an unlisted key is reported with the
    // peer's address, as by_key.
    const std::string by_monitor = "secure port: refused a peer of tcp://*:";
    const std::string by_key = "secure port: refused 127.0.0.1: key not authorized";
    for (const Case& c : {
             Case{"a key the node does not know, nor its server key",
                  [](RawPeer& peer, const SecureNode&) {
                      KeyPair own = fresh_pair();
                      // A fresh server key stands in for up's key, so the handshake cannot
                      // complete.
                      peer.useCurve(fresh_pair().public_key, own.public_key, own.secret_key);
                  },
                  by_monitor, "secure port: a peer of tcp://*:"},
             Case{"a plaintext peer", [](RawPeer&, const SecureNode&) {}, by_monitor,
                  "secure port: a peer of tcp://*:"},
             Case{"the right server key but a key not authorized",
                  [](RawPeer& peer, const SecureNode& node) {
                      KeyPair own = fresh_pair();
                      // With up's real server key the handshake completes, and only the authorised
                      // list stops this peer.
                      peer.useCurve(node.up_public, own.public_key, own.secret_key);
                  },
                  by_key, "secure port: 127.0.0.1 let in after "},
         }) {
        SCOPED_TRACE(c.what);
        // Each case gets its own node, so its report count starts from zero.
        SecureNode up;
        LocalClient local(*up.node);
        WireMessage kept;
        kept.routes = {"victim"};
        // The message is kept for "victim" before any intruder arrives. The refused peer's
        // acknowledgement below carries its id.
        ASSERT_EQ(local.request(kept.frames()), ack_frames(kept.id));
        ASSERT_EQ(local.nextPublication(), publication_frames(kept));

        // The identity imitates a forwarder's.
        RawPeer intruder(ZMQ_DEALER, "intruder|fwd|1");
        c.prepare(intruder, up);
        intruder.connect(up.secureEndpoint());
        WireMessage smuggled;
        smuggled.routes = {"victim"};
        // There are three attempts in turn: smuggle a message, poll the inbox, and acknowledge the
        // kept message.
        intruder.send(smuggled.frames());
        intruder.send(inbox_frames("victim", "node"));
        intruder.send(ack_frames(kept.id));
        // The checks for silence below come only after this wait, once the node has handled the
        // connection attempt.
        ASSERT_TRUE(up.node->process().waitForErr(c.refused)) << up.err();
        EXPECT_EQ(intruder.receive(kSilence), std::nullopt);
        EXPECT_EQ(local.nextPublication(kSilence), std::nullopt);
        // The registry reply is still "null", so the refused peer was not recorded.
        EXPECT_EQ(local.request(registry_query_frames()), registry_reply_frames("null"));
        // ZeroMQ retried meanwhile; one line says so for the whole episode.
        EXPECT_EQ(count_of(up.err(), c.refused), 1u) << up.err();

        // Still kept, and nothing smuggled in beside it: once an authorized
        // peer acknowledges it, nothing is left for "victim".
        auto peer = up.authorizedPeer("tester|fwd|2");
        peer->send(inbox_frames("victim", "node"));
        // Exactly the original message comes back, which shows it was neither deleted nor joined
        // by the smuggled one.
        EXPECT_EQ(peer->receive(), kept.frames());
        peer->send(ack_frames(kept.id));
        // The authorised acknowledgement does what the refused one could not: the message is gone.
        EXPECT_TRUE(local.waitUntilNothingKeptFor("victim"));
        // An authorised peer is admitted from the same address after the refusals, and the node
        // logs this admission.
        EXPECT_TRUE(up.node->process().waitForErr(c.let_in)) << up.err();
    }
}

// Revoking a device takes a reload: the peer whose key left the authorized
// keys is cut off and refused from then on; the node below, whose key stays,
// connects again and goes on.
TEST(SecurePort, AKeyRemovedByAReloadIsCutOffAndRefused) {
    SecureNode up;
    DaemonProcess& down = up.startLower();
    ASSERT_TRUE(up.node->process().waitForOut("{\"down\":null}\n")) << up.err();
    // Before the reload the raw pair is authorised, and its registry query gets a reply.
    auto tester = up.authorizedPeer("tester|fwd|1");
    tester->send(registry_query_frames());
    ASSERT_TRUE(tester->receive());

    // The temporary stream is destroyed at the end of this statement. That closes the file, so the
    // new list is complete before the signal makes the node read it.
    std::ofstream(up.authorized_keys) << "# who may come in\n" + up.down_public + "\n";
    // SIGHUP triggers the reload.
    up.node->process().signal(SIGHUP);
    ASSERT_TRUE(up.node->process().waitForOut("Reloaded ")) << up.err();
    EXPECT_TRUE(up.node->process().waitForOut(
        "Secure port: a key was removed from the authorized keys; "));
    // The already-open connection is refused on its next request, and the refusal report names the
    // removed key.
    tester->send(registry_query_frames());
    EXPECT_TRUE(up.node->process().waitForErr(
        "secure port: refused 127.0.0.1: key not authorized (" + up.raw.public_key))
        << up.err();
    EXPECT_EQ(tester->receive(kSilence), std::nullopt);
    // A new connection with the removed key fares no better.
    auto again = up.authorizedPeer("tester|fwd|2");
    again->send(registry_query_frames());
    EXPECT_EQ(again->receive(kSilence), std::nullopt);

    LocalClient up_client(*up.node);
    LocalClient down_client(down);
    WireMessage from_down;
    from_down.routes = {"up"};
    // Down's link uses a key that stayed authorised, so its traffic still passes upward.
    ASSERT_EQ(down_client.request(from_down.frames()), ack_frames(from_down.id));
    WireMessage passed_up = from_down;
    passed_up.origin = "down,";
    EXPECT_EQ(up_client.nextPublication(), publication_frames(passed_up));
}

// CURVE keys made by other tools hold '#' in more than a third of cases. In
// every key file a key is its 40 characters, '#' included, and a comment may
// follow after a blank; the upstream's key comes from a file of its own.
TEST(SecurePort, KeysHoldingHashWorkThroughKeyFiles) {
    // Draws pairs until the public key holds a '#'. The existing comment gives the odds per draw
    // as better than a third, so few draws are expected.
    auto pair_with_hash = [] {
        KeyPair pair = fresh_pair();
        while (pair.public_key.find('#') == std::string::npos) pair = fresh_pair();
        return pair;
    };
    const KeyPair up_pair = pair_with_hash();
    const KeyPair down_pair = pair_with_hash();
    TempDir dir;
    auto key_file = [&](const std::string& name, const KeyPair& pair) {
        // The trailing comment on the public_key line follows two blanks, so the parser must stop
        // the key at 40 characters even when it holds '#'.
        const std::string path = dir.write(name, "public_key=" + pair.public_key +
                                                     "  # made by another tool\nsecret_key=" +
                                                     pair.secret_key + "\n");
        ::chmod(path.c_str(), 0600);
        return path;
    };
    const int secure_port = free_port();
    DaemonOptions up_options;
    up_options.node_name = "up";
    up_options.extra_config =
        "kelno.channeler.bind=127.0.0.1\nkelno.secure.port=" + std::to_string(secure_port) +
        "\nkelno.secure.key_file=" + key_file("up.key", up_pair) +
        "\nkelno.secure.authorized_keys=" +
        dir.write("authorized", down_pair.public_key + " # the node below\n") + "\n";
    DaemonProcess up(up_options);

    DaemonOptions down_options;
    down_options.node_name = "down";
    down_options.upstream = "tcp://127.0.0.1:" + std::to_string(secure_port);
    down_options.extra_config =
        "kelno.secure.key_file=" + key_file("down.key", down_pair) +
        "\nkelno.forwarder.server_key_file=" +
        dir.write("up.pub", "# the upstream node\n" + up_pair.public_key + "  # up\n") + "\n";
    DaemonProcess down(down_options);
    // The log line must end right after the key, which shows the trailing comment was not read as
    // part of it.
    EXPECT_TRUE(down.process().waitForOut("Forwarder over CURVE, server key " +
                                          up_pair.public_key + "\n"));

    LocalClient up_client(up);
    LocalClient down_client(down);
    WireMessage from_down;
    from_down.routes = {"up"};
    ASSERT_EQ(down_client.request(from_down.frames()), ack_frames(from_down.id));
    WireMessage passed_up = from_down;
    passed_up.origin = "down,";
    EXPECT_EQ(up_client.nextPublication(), publication_frames(passed_up)) << up.process().err();
    // The lower node is stopped before the one it forwards to.
    expect_orderly_stop(down);
    expect_orderly_stop(up);
}

// Without a usable list nobody comes in, and the node says why at start.
TEST(SecurePort, WithoutAuthorizedKeysEveryPeerIsRefused) {
    struct Case {
        std::string what;
        std::function<std::string(SecureNode&)> authorized_file;
        // Each report must appear in stderr.
        std::vector<std::string> reports;
    };
    for (const Case& c : {
             Case{"missing file",
                  [](SecureNode& node) { return node.dir.path() + "/no-such-file"; },
                  {"kelno.secure.authorized_keys: cannot read "}},
             Case{"comments and a line that is not a key",
                  [](SecureNode& node) {
                      // The only valid key appears just behind a leading '#', so it counts as a
                      // comment. Line three is not a key at all.
                      return node.dir.write("authorized",
                                            "# nobody yet\n#" + node.raw.public_key +
                                                "\nnot-a-key\n");
                  },
                  {"line 3 is not a public key (40 characters of Z85 text), ignored: not-a-key\n",
                   "holds no key; the secure port refuses every peer\n"}},
         }) {
        SCOPED_TRACE(c.what);
        SecureNode up(c.authorized_file);
        for (const auto& report : c.reports) {
            EXPECT_TRUE(up.node->process().waitForErr(report)) << up.err();
        }
        // The raw pair is not on any of these lists, so this peer is refused like any other.
        auto peer = up.authorizedPeer("tester|fwd|1");
        peer->send(registry_query_frames());
        ASSERT_TRUE(up.node->process().waitForErr(
            "secure port: refused 127.0.0.1: key not authorized (" + up.raw.public_key))
            << up.err();
        EXPECT_EQ(peer->receive(kSilence), std::nullopt);
    }
}

// The local address a TCP port listens on, from the kernel's table ("0100007F"
// is 127.0.0.1, "00000000" every interface); empty when none listens.
std::string listening_address(int port) {
    // Only the IPv4 table is read, so a port that listens only over IPv6 gives an empty result.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[8];
    // Ports are written as four uppercase hex digits, as the table writes them. For example, 8080
    // becomes "1F90".
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        // The local and remote fields are address:port in hex. The state field follows them.
        fields >> slot >> local >> remote >> state;
        // "0A" is the kernel's listening state, so connected sockets on the same port are skipped.
        if (state == "0A" && local.substr(local.find(':') + 1) == wanted) {
            // For a loopback listener this returns the part before the colon, for example
            // "0100007F".
            return local.substr(0, local.find(':'));
        }
    }
    return "";
}

TEST(Binds, ChannelerAndBroadcasterListenWhereTheyAreBound) {
    struct Case {
        std::string config;
        std::string channeler;
        std::string broadcaster;
    };
    for (const Case& c : {
             // Without a bind setting, both sockets listen on every interface.
             Case{"", "00000000", "00000000"},
             Case{"kelno.channeler.bind=127.0.0.1\n", "0100007F", "00000000"},
             Case{"kelno.broadcaster.bind=127.0.0.1\n", "00000000", "0100007F"},
             Case{"kelno.channeler.bind=127.0.0.1\nkelno.broadcaster.bind=lo\n", "0100007F",
                  "0100007F"},
         }) {
        SCOPED_TRACE(c.config);
        DaemonOptions options;
        options.extra_config = c.config;
        DaemonProcess node(options);
        EXPECT_EQ(listening_address(node.channelerPort()), c.channeler);
        EXPECT_EQ(listening_address(node.broadcasterPort()), c.broadcaster);
        LocalClient client(node);  // served on loopback either way
        expect_orderly_stop(node);
    }
}

TEST(GenerateKeys, WritesAPrivatePairAndPrintsItsPublicKey) {
    TempDir dir;
    const std::string path = dir.path() + "/node.key";
    const std::string public_key = generate_keys(path);
    // The key is 40 characters of Z85.
    ASSERT_EQ(public_key.size(), 40u);
    EXPECT_EQ(public_key.find('#'), std::string::npos);  // fits a configuration file

    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // Only the permission bits are compared, and they must be exactly owner read and write.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const std::string text = file_text(path);
    // The leading line break requires the public_key line to stand on a line of its own after
    // another line.
    EXPECT_NE(text.find("\npublic_key=" + public_key + "\n"), std::string::npos) << text;
    const auto secret_at = text.find("\nsecret_key=");
    ASSERT_NE(secret_at, std::string::npos);
    char derived[41];
    // The offset 12 skips "\nsecret_key=" (1 + 11 characters). Deriving the public key from the
    // stored secret shows the file holds a matching pair.
    ASSERT_EQ(zmq_curve_public(derived, text.substr(secret_at + 12, 40).c_str()), 0);
    EXPECT_EQ(derived, public_key);

    // Never over an existing file, and a file is needed.
    ChildProcess again({kelnod_path(), "--generate-keys", path});
    EXPECT_EQ(again.waitExit(), 1);
    EXPECT_NE(again.err().find("exists already; it is never overwritten"), std::string::npos);
    // The refused second run left the file unchanged.
    EXPECT_EQ(file_text(path), text);
    ChildProcess unnamed({kelnod_path(), "--generate-keys"});
    EXPECT_EQ(unnamed.waitExit(), 1);
    EXPECT_EQ(unnamed.err(), "kelnod --generate-keys FILE: name the one file to write\n");
    // The parent directory does not exist, so the file cannot be created.
    ChildProcess nowhere({kelnod_path(), "--generate-keys", dir.path() + "/missing/node.key"});
    EXPECT_EQ(nowhere.waitExit(), 1);
    EXPECT_NE(nowhere.err().find("cannot be created: No such file or directory"),
              std::string::npos);
}

TEST(SecureStartupFailure, ReportsAndExitsWithStatusOne) {
    TempDir dir;
    const std::string good = dir.path() + "/good.key";
    // A valid key file made by kelnod, used wherever a case needs one that loads.
    const std::string good_public = generate_keys(good);
    const KeyPair pair = fresh_pair();
    const KeyPair other = fresh_pair();
    auto private_file = [&](const std::string& name, const std::string& text) {
        const std::string path = dir.write(name, text);
        ::chmod(path.c_str(), 0600);
        return path;
    };
    const std::string short_secret =
        private_file("short.key", "public_key=" + pair.public_key + "\nsecret_key=abc\n");
    const std::string mismatched = private_file(
        "mismatched.key", "public_key=" + other.public_key + "\nsecret_key=" + pair.secret_key + "\n");
    const std::string no_public = private_file("no-public.key", "secret_key=" + pair.secret_key + "\n");
    const std::string readable = dir.write(
        "readable.key", "public_key=" + pair.public_key + "\nsecret_key=" + pair.secret_key + "\n");
    ::chmod(readable.c_str(), 0640);
    const std::string port = "kelno.secure.port=" + std::to_string(free_port()) + "\n";
    // The remote names a free port. The node must fail at start before it uses it.
    const std::string remote = "kelno.forwarder.remote=tcp://127.0.0.1:" +
                               std::to_string(free_port()) + "\n";

    struct Case {
        std::string what;
        std::string config;
        std::string error;
    };
    for (const Case& c : {
             Case{"secure port without a key file", port,
                  "kelno.secure.port needs this node's key pair: set kelno.secure.key_file"},
             Case{"server key without a key file", remote + "kelno.forwarder.server_key=" + good_public + "\n",
                  "kelno.forwarder.server_key needs this node's key pair"},
             Case{"server key without a remote",
                  "kelno.secure.key_file=" + good + "\nkelno.forwarder.server_key=" + good_public + "\n",
                  "kelno.forwarder.server_key needs kelno.forwarder.remote\n"},
             Case{"server key not a key", remote + "kelno.forwarder.server_key=abc\n",
                  "kelno.forwarder.server_key must be the upstream node's public key"},
             Case{"missing key file", port + "kelno.secure.key_file=" + dir.path() + "/none.key\n",
                  "kelno.secure.key_file: key file " + dir.path() +
                      "/none.key: cannot be read: No such file or directory\n"},
             Case{"secret key malformed", port + "kelno.secure.key_file=" + short_secret + "\n",
                  short_secret + ": secret_key must be 40 characters of Z85 text\n"},
             Case{"no public key", port + "kelno.secure.key_file=" + no_public + "\n",
                  no_public + ": no public_key=\n"},
             Case{"public key of another pair", port + "kelno.secure.key_file=" + mismatched + "\n",
                  mismatched + ": public_key is not the public key of secret_key\n"},
             Case{"key file readable by its group", port + "kelno.secure.key_file=" + readable + "\n",
                  readable + ": holds a secret key and can be read by others than its owner; make "
                             "it private with: chmod 600 " + readable + "\n"},
             Case{"key file is a directory", "kelno.secure.key_file=" + dir.path() + "\n",
                  "is not a regular file"},
             Case{"server key file holding a secret key",
                  remote + "kelno.secure.key_file=" + good + "\nkelno.forwarder.server_key_file=" + good + "\n",
                  "kelno.forwarder.server_key_file: key file " + good +
                      ": holds a secret key; give the node only the upstream node's public key"},
             Case{"server key file without a key",
                  remote + "kelno.secure.key_file=" + good + "\nkelno.forwarder.server_key_file=" +
                      dir.write("empty.pub", "# nothing yet\n") + "\n",
                  "empty.pub: holds no key\n"},
             Case{"server key file with two keys",
                  remote + "kelno.secure.key_file=" + good + "\nkelno.forwarder.server_key_file=" +
                      dir.write("two.pub", pair.public_key + "\n" + other.public_key + "\n") + "\n",
                  "two.pub: holds more than one key\n"},
             Case{"server key and server key file",
                  remote + "kelno.secure.key_file=" + good + "\nkelno.forwarder.server_key=" +
                      good_public + "\nkelno.forwarder.server_key_file=" + good + "\n",
                  "kelno.forwarder.server_key and kelno.forwarder.server_key_file name the same "
                  "key: set only one\n"},
             Case{"secure port not a number", "kelno.secure.port=high\n",
                  "kelno.secure.port must be a TCP port, 1 to 65535 (read \"high\")\n"},
             Case{"secure port 0", "kelno.secure.port=0\n", "kelno.secure.port must be a TCP port"},
             Case{"secure port too high", "kelno.secure.port=65536\n",
                  "kelno.secure.port must be a TCP port"},
             Case{"empty bind", "kelno.channeler.bind=\n",
                  "kelno.channeler.bind must be * or one interface's address or name (read \"\")\n"},
             Case{"bind with a port", "kelno.broadcaster.bind=127.0.0.1:80\n",
                  "kelno.broadcaster.bind must be * or one interface's address or name"},
         }) {
        SCOPED_TRACE(c.what);
        // Each case's settings sit between the node name and two fresh ports. The file keeps the
        // same name for every case.
        const std::string config = dir.write(
            "kelnod.conf", "kelno.node_name=n\n" + c.config + "kelno.channeler.port=" +
                               std::to_string(free_port()) + "\nkelno.broadcaster.port=" +
                               std::to_string(free_port()) + "\n");
        ChildProcess kelnod({kelnod_path(), config});
        EXPECT_EQ(kelnod.waitExit(), 1);
        EXPECT_NE(kelnod.err().find(c.error), std::string::npos) << kelnod.err();
        // The node must fail during start, before it ever prints "Done".
        EXPECT_EQ(kelnod.out().find("Done"), std::string::npos);
    }
}

// The secure port beside a channeler open to the network is allowed, but said.
TEST(SecurePort, WarnsWhenThePlaintextChannelerListensEverywhere) {
    TempDir dir;
    const std::string key_file = dir.path() + "/up.key";
    generate_keys(key_file);
    DaemonOptions options;
    // No channeler bind is set, so the channeler listens on *.
    options.extra_config = "kelno.secure.port=" + std::to_string(free_port()) +
                           "\nkelno.secure.key_file=" + key_file + "\n";
    DaemonProcess node(options);
    EXPECT_TRUE(node.process().waitForErr(
        "kelno.channeler.bind is *: peers can still reach the plaintext channeler"));
    // The node still runs and stops in order, so the warning does not prevent it from running.
    expect_orderly_stop(node);
}

}  // namespace
}  // namespace kelno_test
