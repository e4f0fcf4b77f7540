// The power-cut disk itself: what survives a cut, a torn cut and a lying
// sync. A cut is a new VolatileDisk on the same backing folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <map>

#include "TempDir.hpp"
#include "VolatileDisk.hpp"

namespace {

using kelno_powercut::VolatileDisk;
using Handle = VolatileDisk::Handle;
constexpr std::size_t sector = VolatileDisk::sector_size;

class VolatileDiskTest : public ::testing::Test {
protected:
    kelno_test::TempDir backing;
    std::unique_ptr<VolatileDisk> disk = std::make_unique<VolatileDisk>(backing.path());

    void cut(VolatileDisk::Mode mode = VolatileDisk::Mode::honest) {
        disk.reset();
        disk = std::make_unique<VolatileDisk>(backing.path(), mode);
    }

    Handle open(const std::string& name, bool create = true) {
        Handle handle = 0;
        EXPECT_EQ(disk->open(name, create, false, false, 0644, handle), 0) << name;
        return handle;
    }

    void write(Handle handle, const std::string& bytes, std::uint64_t offset = 0) {
        ASSERT_EQ(disk->write(handle, bytes.data(), bytes.size(), offset),
                  static_cast<long>(bytes.size()));
    }

    // The whole file as programs see it; "<missing>" when it has no name.
    std::string contents(const std::string& name) {
        VolatileDisk::Attributes attributes;
        if (disk->attributes(name, attributes) != 0) return "<missing>";
        Handle handle = open(name, false);
        std::string bytes(attributes.size, '\0');
        EXPECT_EQ(disk->read(handle, bytes.data(), bytes.size(), 0),
                  static_cast<long>(bytes.size()));
        disk->close(handle);
        return bytes;
    }

    // A synced, durably named file of `bytes`.
    void durableFile(const std::string& name, const std::string& bytes) {
        Handle handle = open(name);
        write(handle, bytes);
        ASSERT_EQ(disk->sync(handle), 0);
        disk->close(handle);
        ASSERT_EQ(disk->syncFolder(), 0);
    }
};

TEST_F(VolatileDiskTest, ReadsSeeUnsyncedWritesAndTruncates) {
    Handle handle = open("f");
    write(handle, std::string(1000, 'a'));
    write(handle, "bbb", 998);
    EXPECT_EQ(contents("f"), std::string(998, 'a') + "bbb");
    ASSERT_EQ(disk->truncate(handle, 10), 0);
    ASSERT_EQ(disk->truncate(handle, 600), 0);
    // What a shrink cut off reads as zeros when the file grows again.
    EXPECT_EQ(contents("f"), std::string(10, 'a') + std::string(590, '\0'));
    write(handle, "z", 700);
    EXPECT_EQ(contents("f"), std::string(10, 'a') + std::string(690, '\0') + "z");
}

// What a cut keeps, by what was synced before it.
TEST_F(VolatileDiskTest, ACutKeepsWhatWasSyncedAndNothingElse) {
    durableFile("synced", "old contents");
    {
        // Synced after a change: the change survives, and the shrink with it.
        Handle handle = open("synced");
        ASSERT_EQ(disk->truncate(handle, 3), 0);
        write(handle, "NEW", 3);
        ASSERT_EQ(disk->sync(handle), 0);
        disk->close(handle);
    }
    durableFile("unsynced", "kept before");
    {
        Handle handle = open("unsynced");
        write(handle, std::string(3000, 'x'), 4);
        ASSERT_EQ(disk->truncate(handle, 2000), 0);
        disk->close(handle);
    }
    {
        // Data synced, but its name never was: gone.
        Handle handle = open("nameless");
        write(handle, "data");
        ASSERT_EQ(disk->sync(handle), 0);
        disk->close(handle);
    }
    EXPECT_GT(disk->unsyncedSectors(), 0u);
    EXPECT_TRUE(disk->folderUnsynced());
    cut();
    EXPECT_EQ(contents("synced"), "oldNEW");
    EXPECT_EQ(contents("unsynced"), "kept before");
    EXPECT_EQ(contents("nameless"), "<missing>");
    EXPECT_EQ(disk->unsyncedSectors(), 0u);
    EXPECT_FALSE(disk->folderUnsynced());
}

// Creates, renames and removals count only once the folder is synced; a
// file's synced data goes with it wherever its name is.
TEST_F(VolatileDiskTest, NamesFollowTheFoldersSync) {
    struct Case {
        const char* what;
        bool sync_folder;
        std::map<std::string, std::string> after_cut;
    };
    const Case cases[] = {
        {"folder not synced: the old names", false,
         {{"a", "A"}, {"b", "B"}, {"moved", "<missing>"}, {"gone", "G"}}},
        {"folder synced: the new names", true,
         {{"a", "<missing>"}, {"b", "A"}, {"moved", "B"}, {"gone", "<missing>"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(backing.path());
        std::filesystem::create_directories(backing.path());
        cut();
        durableFile("a", "A");
        durableFile("b", "B");
        durableFile("gone", "G");
        ASSERT_EQ(disk->rename("b", "moved", true), 0);
        ASSERT_EQ(disk->rename("a", "b", false), 0);  // replaces
        ASSERT_EQ(disk->unlink("gone"), 0);
        EXPECT_EQ(contents("b"), "A");
        if (c.sync_folder) {
            ASSERT_EQ(disk->syncFolder(), 0);
        }
        cut();
        for (const auto& [name, bytes] : c.after_cut) EXPECT_EQ(contents(name), bytes) << name;
    }
}

TEST_F(VolatileDiskTest, AnUnlinkedOpenFileStaysReadable) {
    durableFile("f", "still here");
    Handle handle = open("f", false);
    ASSERT_EQ(disk->unlink("f"), 0);
    ASSERT_EQ(disk->syncFolder(), 0);
    std::string bytes(10, '\0');
    EXPECT_EQ(disk->read(handle, bytes.data(), bytes.size(), 0), 10);
    EXPECT_EQ(bytes, "still here");
    disk->close(handle);
    cut();
    EXPECT_EQ(contents("f"), "<missing>");
}

// A torn cut keeps whole sectors, each either as synced or as last written,
// within the synced size; the same seed keeps the same ones.
TEST_F(VolatileDiskTest, ATornCutKeepsOnlyWholeSectors) {
    constexpr std::size_t sectors = 64;
    std::set<std::string> outcomes;
    for (const std::uint64_t seed : {1u, 1u, 2u}) {
        std::filesystem::remove_all(backing.path());
        std::filesystem::create_directories(backing.path());
        cut();
        durableFile("f", std::string(sectors * sector, 'o'));
        Handle handle = open("f", false);
        // Unaligned writes across every sector, and some past the end.
        write(handle, std::string(sectors * sector - 200, 'n'), 100);
        write(handle, std::string(3 * sector, 'x'), sectors * sector);
        disk->close(handle);
        std::mt19937_64 random(seed);
        const std::size_t kept = disk->tear(random);
        cut();
        const std::string after = contents("f");
        ASSERT_EQ(after.size(), sectors * sector) << "the size is as synced";
        std::size_t new_sectors = 0;
        for (std::size_t index = 0; index < sectors; ++index) {
            const std::string old_sector(sector, 'o');
            std::string new_sector = std::string(sector, 'n');
            if (index == 0) new_sector.replace(0, 100, 100, 'o');
            if (index == sectors - 1) new_sector.replace(sector - 100, 100, 100, 'o');
            const std::string got = after.substr(index * sector, sector);
            EXPECT_TRUE(got == old_sector || got == new_sector) << "sector " << index;
            if (got == new_sector) ++new_sectors;
        }
        EXPECT_EQ(new_sectors, kept);
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, sectors);
        outcomes.insert(after);
    }
    EXPECT_EQ(outcomes.size(), 2u) << "the same seed tears the same way, another seed another way";
}

// A lying disk syncs nothing: the tests must be able to fail.
TEST_F(VolatileDiskTest, ALyingDiskLosesWhatWasSynced) {
    durableFile("f", "honest");
    cut(VolatileDisk::Mode::lying);
    Handle handle = open("f", false);
    write(handle, "lied!!");
    ASSERT_EQ(disk->sync(handle), 0);
    disk->close(handle);
    handle = open("new");
    ASSERT_EQ(disk->sync(handle), 0);
    disk->close(handle);
    ASSERT_EQ(disk->syncFolder(), 0);
    cut();
    EXPECT_EQ(contents("f"), "honest");
    EXPECT_EQ(contents("new"), "<missing>");
}

}  // namespace
