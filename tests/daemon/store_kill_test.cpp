// A node with a store file is killed (SIGKILL) and started again at random
// moments while a sender floods it with routed messages and acknowledges some
// of those it was told the node has. Afterwards inbox polls hand out every
// message whose receipt the sender got, and none whose removal the node had
// confirmed (by serving a later request of the same sender) comes back.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DaemonProcess.hpp"
#include "KeptMessageSender.hpp"
#include "LocalClient.hpp"
#include "RawPeer.hpp"
#include "TempDir.hpp"

namespace kelno_test {
namespace {

constexpr int kKills = 20;
const std::string kRoute = "parked";

TEST(StoreFileUnderKills, KeepsEveryAcknowledgedMessageAndNoConfirmedRemoval) {
    TempDir dir;
    DaemonProcess node({"node", std::nullopt, 1, "kelno.store.path=" + dir.path() + "/store.db\n"});
    KeptMessageSender sender(node, kRoute);
    std::mt19937 random(20261210);

    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const int burst = 50 + static_cast<int>(random() % 300);
        for (int i = 0; i < burst; ++i) {
            sender.sendRouted();
            if (i % 10 == 5) sender.removeOne(random);
        }
        // Killed while the rest of the burst is still on its way.
        sender.readReceipts(static_cast<int>(random() % burst));
        node.kill();
        sender.nodeKilled();
        node.restart();
        ASSERT_TRUE(sender.readUntilCaughtUp()) << "the restarted node did not answer";
    }

    const std::set<std::string> kept = sender.drain();
    for (const auto& id : sender.mustKeep()) EXPECT_TRUE(kept.count(id)) << "lost: " << id;
    for (const auto& id : sender.confirmed) EXPECT_FALSE(kept.count(id)) << "came back: " << id;
    for (const auto& id : kept) EXPECT_TRUE(sender.sent.count(id)) << "never sent: " << id;
    EXPECT_GT(sender.received.size(), 1000u);
    EXPECT_GT(sender.confirmed.size(), 50u);
    expect_orderly_stop(node);
}

}  // namespace
}  // namespace kelno_test
