#include "upgrade.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crc32.h"
#include "des.h"
#include "fake_board.h"
#include "fw_package.h"
#include "upgrade_room.h"

namespace startup::test {
namespace {

using Strings = std::vector<std::string>;

// ---- packages, made from the format with the build's keys ----

struct Part {
    // Selects the key, the bit in partMask, the header entry and the image path of the part. It
    // need not equal the position in a vector of parts.
    int index;
    std::string plain;
};

std::string PlainImage(int index, size_t size) {
    std::string s(size, '\0');
    // The seed depends on the index alone, so each part gets its own repeatable bytes and swapped
    // parts would be noticed. The unsigned arithmetic wraps modulo 2^32, and the top byte of each
    // state becomes the output.
    uint32_t x = 0x9e3779b9u * static_cast<uint32_t>(index + 1);
    for (char &c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

std::vector<Part> AllParts() {
    std::vector<Part> parts;
    // The sizes differ: 4096, 4429, 4762, 5095 and 5428 bytes. The largest is the 5428 that the
    // tests expect as the part read buffer.
    for (int i = 0; i < FW_PART_COUNT; ++i) parts.push_back({i, PlainImage(i, 4096 + 333 * i)});
    return parts;
}

std::string Package(const std::vector<Part> &parts,
                    const std::function<void(FirmwareHeader &)> &tweak = {}) {
    // Lays the parts behind the header in vector order. A part's CRC covers its plain bytes, while
    // the stored copy has its first FW_PART_ENC_SIZE bytes enciphered, so a part must be at least
    // that long.
    const FwKeys *keys = Fw_BuildKeys();
    FirmwareHeader h{};
    memcpy(h.magic, FW_MAGIC, FW_MAGIC_LEN);
    std::string body;
    uint32_t offset = FW_HEADER_SIZE;
    for (const Part &p : parts) {
        h.partMask |= 1u << p.index;
        PartInfo &info = h.parts[p.index];
        info.offset = offset;
        info.size = static_cast<int32_t>(p.plain.size());
        info.crc = CRC32_Calc(reinterpret_cast<const uint8_t *>(p.plain.data()),
                              static_cast<uint32_t>(p.plain.size()));
        std::string stored = p.plain;
        DES_Encrypt(reinterpret_cast<uint8_t *>(&stored[0]), keys->part[p.index], FW_PART_ENC_SIZE);
        body += stored;
        offset += static_cast<uint32_t>(stored.size());
    }
    // The change comes before the header's CRC is taken, so an altered header still passes that
    // check and the test reaches the code behind it.
    if (tweak) tweak(h);
    // The CRC is computed with its own field at zero, and the header is enciphered only
    // afterwards; another order would produce a header that fails its check.
    h.headerCrc = 0;
    h.headerCrc = CRC32_Calc(reinterpret_cast<const uint8_t *>(&h), sizeof h);
    DES_Encrypt(reinterpret_cast<uint8_t *>(&h), keys->header, sizeof h);
    return std::string(reinterpret_cast<const char *>(&h), sizeof h) + body;
}

// The same package with one plain byte of part `index` changed (its CRC no longer matches).
std::string CorruptPart(std::string package, const std::vector<Part> &parts, int index) {
    // Adds up the sizes of the parts in front, which holds only for parts stored back to back in
    // vector order. The changed byte lies past the enciphered stretch, where stored and plain
    // bytes are equal, so exactly one plain byte differs and the header stays valid.
    size_t offset = FW_HEADER_SIZE;
    for (const Part &p : parts) {
        if (p.index == index) break;
        offset += p.plain.size();
    }
    package[offset + FW_PART_ENC_SIZE + 1] ^= 0x10;
    return package;
}

// ---- expected command sequences ----

// Stopping the services and releasing memory: the same for every source.
const Strings kStopServices = {
    "feed", "pub:killall -9  oxmond.bin", "feed", "pub:sync",
    "pub:echo 3 > /proc/sys/vm/drop_caches", "pub:killall -9  tavi_server",
    "pub:killall -9  quelld.bin", "pub:killall -9  hostapd", "feed", "pub:killall -9  udhcpd",
    "pub:killall -9  pppd", "pub:killall -9  chat", "pub:killall -9  lumo_server",
    "pipe:killall -9  telnetd", "feed",
    "pipe:ps | grep tavi_server", "feed", "pipe:ps | grep quelld.bin", "feed",
    "pipe:ps | grep oxmond.bin", "feed", "pipe:ps | grep lumo_server", "feed",
    "pipe:sync", "pipe:echo 3 > /proc/sys/vm/drop_caches", "sleep_s:2", "sleep_s:1",
    "pipe:umount -l /opt", "feed", "sleep_s:2", "pipe:umount -l /mnt/nand", "feed", "sleep_s:2",
    "feed"};

// The flashing order is application, extension, kernel, root file system and boot loader, unlike
// the index order in which parts are extracted. UBI volumes take one update command, MTD
// partitions an erase followed by a write. The two spaces before the extension's path belong to
// the compared command.
Strings Flashing(const char (*img)[128]) {
    const std::string app = img[FW_PART_APP], ext = img[FW_PART_EXTEND];
    const std::string kernel = img[FW_PART_KERNEL], rootfs = img[FW_PART_ROOTFS];
    const std::string uboot = img[FW_PART_UBOOT];
    return {"pub:sync", "feed",
            "pipe:ubiupdatevol /dev/ubi0_1 " + app, "feed",
            "pipe:ubiupdatevol /dev/ubi0_2  " + ext, "feed",
            "sh:flash_eraseall /dev/mtd/mtd7", "sh:nandwrite -p /dev/mtd/mtd7 " + kernel, "feed",
            "sh:flash_eraseall /dev/mtd/mtd8", "sh:nandwrite -p /dev/mtd/mtd8 " + rootfs, "feed",
            "sh:flash_eraseall /dev/mtd/mtd4", "sh:nandwrite -p /dev/mtd/mtd4 " + uboot, "feed"};
}

// The source's clean-up falls between the sync with its four-second wait and the reboot. An empty
// list means that nothing is removed, as for MMC.
Strings FinalStage(const Strings &cleanup) {
    Strings s = {"pipe:sync", "sleep_s:4"};
    s.insert(s.end(), cleanup.begin(), cleanup.end());
    s.push_back("pipe:busybox reboot -f");
    return s;
}
const Strings kMtdCleanup = {"pipe:rm -rf /tmp/*", "pipe:rm -rf /mnt/update/*"};
const Strings kUsbCleanup = {"pipe:rm -rf /mnt/mmc/upgrade/*"};

bool Contains(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

// One board with an open watchdog, its context and a fresh upgrade state.
struct Rig {
    // Gives a table case its own board, so events, files and counters do not carry over from the
    // case before. ctx points at this object's own `h`, so a copied Rig would still refer to the
    // original's handle.
    FakeBoard b;
    WtdHandle h{-1};
    StartupCtx ctx{};
    UpgradeState st;
    Rig() {
        // The watchdog has to be opened through the board: Ioctl records feeds only for a
        // descriptor it knows under that path. Opening leaves no event, so `events` starts empty.
        h.fd = b.Open("/dev/watchdog", O_WRONLY, 0);
        ctx.pWtdHandle = &h;
    }
    // 0 is also the result for a package that is rejected or cannot be opened; the tests expect -1
    // only for text that names no source.
    std::string Run(const char *text, int expectedRc = 0) {
        return CaptureOutput([&] { EXPECT_EQ(expectedRc, Update(text, ctx, b, st)); });
    }
};

class UpgradeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The flag is global and Update leaves it at 1, so a value from an earlier test would make
        // the check on it meaningless.
        g_bStopCheck = 0;
        wtd.fd = board.Open("/dev/watchdog", O_WRONLY, 0);
        ctx.pWtdHandle = &wtd;
    }
    void TearDown() override { g_bStopCheck = 0; }

    int Run(const char *text) {
        // Starts at a value that no test expects, so a result can only come from Update.
        int rc = 1;
        out = CaptureOutput([&] { rc = Update(text, ctx, board, state); });
        return rc;
    }
    // The events after stopping the services, up to the end.
    Strings AfterStop() const {
        EXPECT_GE(board.events.size(), kStopServices.size());
        // Checks the part common to all sources once and cuts it off, leaving a test to compare
        // only what depends on its source.
        EXPECT_EQ(kStopServices, Strings(board.events.begin(),
                                         board.events.begin() + kStopServices.size()));
        return Strings(board.events.begin() + kStopServices.size(), board.events.end());
    }
    static Strings Tail(const Strings &s, size_t n) {
        // A list shorter than n is returned whole, so the comparison fails with its contents shown
        // and no iterator leaves the range. Head does the same.
        return n > s.size() ? s : Strings(s.end() - n, s.end());
    }
    static Strings Head(const Strings &s, size_t n) {
        return n > s.size() ? s : Strings(s.begin(), s.begin() + n);
    }
    void ExpectImages(const char (*img)[128], const std::vector<Part> &parts) {
        for (const Part &p : parts) {
            SCOPED_TRACE(img[p.index]);
            // Comparing inside EXPECT_TRUE keeps kilobytes of binary data out of a failure
            // message. The mode is the one passed to Open when the image was created.
            EXPECT_TRUE(board.ReadFile(img[p.index]) == p.plain);
            EXPECT_EQ(kImageFileMode, board.modes[img[p.index]]);
        }
    }
    bool Flashed() const { return FlashedOn(board); }
    static bool FlashedOn(const FakeBoard &b) {
        // One command of any of the three kinds counts as flashing, even an erase without a write
        // after it. Being static, it also serves the boards of a Rig.
        return !b.Filter("sh:flash_eraseall").empty() || !b.Filter("sh:nandwrite").empty() ||
               !b.Filter("pipe:ubiupdatevol").empty();
    }

    FakeBoard board;
    WtdHandle wtd{-1};
    StartupCtx ctx{};
    UpgradeState state;
    std::string out;
};

TEST_F(UpgradeTest, MtdPackageThatFitsInRamIsReadWholeThenFlashedAndCleanedUp) {
    const auto parts = AllParts();
    // The five parts take 23810 bytes and the header 2368, so the package has 26178 bytes, far
    // below the 32 MiB of free RAM: it is read whole.
    const std::string pkg = Package(parts);
    board.PutFile("/tmp/tmpfile", pkg);

    EXPECT_EQ(0, Run("MTD and whatever follows"));
    EXPECT_EQ(1, g_bStopCheck);

    Strings rest = AfterStop();
    // The package is removed and the caches dropped before any image is written, since package and
    // images share /tmp.
    EXPECT_EQ((Strings{"feed", "sh:rm -f /tmp/tmpfile", "pipe:sync",
                       "pipe:echo 3 > /proc/sys/vm/drop_caches"}),
              Head(rest, 4));
    Strings flashing = Flashing(g_fwPartImageTmp), final = FinalStage(kMtdCleanup);
    // Taking the last flashing.size() + final.size() events and then their first flashing.size()
    // isolates the flashing, so the feeds during extraction need not be counted here.
    EXPECT_EQ(flashing, Head(Tail(rest, flashing.size() + final.size()), flashing.size()));
    EXPECT_EQ(final, Tail(rest, final.size()));
    ExpectImages(g_fwPartImageTmp, parts);

    // The fake board's 64 MiB, 32 MiB and 1 MiB, printed in bytes.
    EXPECT_TRUE(Contains(out, "Memeroy Info Total:67108864, Free:33554432, Cache:\t1048576\n"));
    EXPECT_TRUE(Contains(out, "filelen = " + std::to_string(pkg.size()) + "\n"));
    EXPECT_TRUE(Contains(out, "updater cmd =ubiupdatevol /dev/ubi0_1 /tmp/app.bin \n"
                              "sub start up line = 680 \n"
                              "updater cmd =ubiupdatevol /dev/ubi0_2  /tmp/extend.bin \n"
                              "updater cmd =nandwrite -p /dev/mtd/mtd7 /tmp/kernel.bin \n"
                              "updater cmd =nandwrite -p /dev/mtd/mtd8 /tmp/rootfs.bin \n"
                              "updater cmd =nandwrite -p /dev/mtd/mtd4 /tmp/uboot.bin \n"));
    EXPECT_FALSE(Contains(out, "Firmware maxLenght"));  // no part read buffer in memory mode
    EXPECT_FALSE(Contains(out, "parsed success"));
}

TEST_F(UpgradeTest, MtdReadingModeFollowsTheFreeRam) {
    const auto parts = AllParts();
    const std::string pkg = Package(parts);
    struct Case {
        const char *name;
        std::function<void(FakeBoard &)> setUp;
        bool whole;
    };
    // Only strictly more free RAM than the package leads to reading it whole; equality does not.
    // In the pages case 64 units of 4096 bytes are 262144 bytes, more than the 26178 needed,
    // whereas the bare 64 would select the other mode. The last case refuses exactly the
    // allocation of the package's size, so the upgrade falls back to reading by parts and still
    // succeeds.
    const Case cases[] = {
        {"more free RAM than the package", [](FakeBoard &) {}, true},
        {"free RAM equal to the package",
         [&](FakeBoard &b) { b.info.freeram = static_cast<unsigned long>(pkg.size()); }, false},
        {"free RAM counted in pages",
         [](FakeBoard &b) { b.info.mem_unit = 4096, b.info.freeram = 64; }, true},
        {"no memory figure", [](FakeBoard &b) { b.sysinfoOk = false; }, false},
        {"package buffer not allocated",
         [&](FakeBoard &b) { b.allocFails = [&](size_t n) { return n == pkg.size(); }; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        FakeBoard &b = rig.b;
        b.PutFile("/tmp/tmpfile", pkg);
        c.setUp(b);
        std::string text = rig.Run("MTD", 0);
        // Removing the package before extraction marks the whole mode, the line about the part
        // read buffer the other one; each case must show exactly one of them.
        EXPECT_EQ(c.whole ? 1 : 0, b.Count("sh:rm -f /tmp/tmpfile"));
        EXPECT_EQ(!c.whole, Contains(text, "Firmware maxLenght = 5428Bytes\n"));
        EXPECT_EQ(b.sysinfoOk, Contains(text, "Memeroy Info"));
        EXPECT_EQ(1, b.Count("sh:nandwrite -p /dev/mtd/mtd4 /tmp/uboot.bin"));
        // Both modes must end in the same images.
        for (const Part &p : parts) EXPECT_TRUE(b.ReadFile(g_fwPartImageTmp[p.index]) == p.plain);
    }
}

TEST_F(UpgradeTest, MmcWritesImagesOnTheCardAndRemovesNothing) {
    const auto parts = AllParts();
    board.PutFile("/mnt/mmc/upgrade/tmpfile", Package(parts));

    EXPECT_EQ(0, Run("MMC"));
    // Feeds after the access check, after the header is deciphered, around the sizing of the part
    // buffer, before each part is deciphered and once all are written; then flashing and the end.
    Strings expected(1 + 1 + 2 + FW_PART_COUNT + 1, "feed");
    // Ten feeds come first, five of them one per part; the final stage of this source has no
    // clean-up command.
    for (const Strings &s : {Flashing(g_fwPartImageMmc), FinalStage({})})
        expected.insert(expected.end(), s.begin(), s.end());
    EXPECT_EQ(expected, AfterStop());
    ExpectImages(g_fwPartImageMmc, parts);
    EXPECT_TRUE(board.HasFile("/mnt/mmc/upgrade/tmpfile"));
    // The parts are extracted in index order, from boot loader to extension, although flashing
    // takes the application first.
    EXPECT_TRUE(Contains(out, "Firmware maxLenght = 5428Bytes\n"
                              "/mnt/mmc/upgrade/uboot.bin parsed success!\n"
                              "/mnt/mmc/upgrade/kernel.bin parsed success!\n"
                              "/mnt/mmc/upgrade/rootfs.bin parsed success!\n"
                              "/mnt/mmc/upgrade/app.bin parsed success!\n"
                              "/mnt/mmc/upgrade/extend.bin parsed success!\n"));
}

TEST_F(UpgradeTest, UsbMountsTheFirstDiskPresentAndCleansTheCard) {
    const auto parts = AllParts();
    const std::string pkg = Package(parts);
    struct Case {
        std::vector<const char *> present;
        const char *device;
    };
    // sda1 is preferred to sda4. With neither present the whole disk is named and the mount is
    // still attempted.
    const Case cases[] = {
        {{"/dev/block/sda1", "/dev/block/sda4"}, "/dev/block/sda1"},
        {{"/dev/block/sda4"}, "/dev/block/sda4"},
        {{}, "/dev/block/sda"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        Rig rig;
        FakeBoard &b = rig.b;
        for (const char *d : c.present) b.PutFile(d, "");
        // The mount is only recorded, so the package can already lie in /vendor and is found
        // whatever device was chosen.
        b.PutFile("/vendor/upgrade.bin", pkg);
        rig.Run("USB", 0);
        // The mount follows the stopping of the services at once; no feed before it.
        ASSERT_GT(b.events.size(), kStopServices.size());
        // The index equals the number of stop events, so this is the first event after them.
        EXPECT_EQ(std::string("sh:mount -o iocharset=cp936 ") + c.device + " /vendor 2> /dev/null",
                  b.events[kStopServices.size()]);
        EXPECT_EQ(1u, b.Filter("sh:mount").size());
        EXPECT_EQ(FinalStage(kUsbCleanup), Tail(b.events, FinalStage(kUsbCleanup).size()));
        EXPECT_EQ(1, b.Count("sh:nandwrite -p /dev/mtd/mtd7 /tmp/kernel.bin"));
        for (const Part &p : parts) EXPECT_TRUE(b.ReadFile(g_fwPartImageTmp[p.index]) == p.plain);
    }
}

TEST_F(UpgradeTest, RejectedPackageFlashesNothingAndEndsInTheSourcesCleanUp) {
    const auto parts = AllParts();
    const std::string corrupt = CorruptPart(Package(parts), parts, FW_PART_ROOTFS);
    // Only the first part is in the package, and the size set for the extension, 0x7fffff00 or
    // 2147483392 bytes, is above the 256 MiB at which the fake board refuses an allocation. The
    // buffer size is therefore printed before the upgrade gives up.
    const std::string hugeAbsent = Package({parts[0]}, [](FirmwareHeader &h) {
        h.parts[FW_PART_EXTEND].size = 0x7fffff00;  // absent, yet it sizes the part read buffer
    });
    struct Case {
        const char *name;
        const char *text;
        const char *file;
        std::string package;
        const char (*images)[128];
        // The damaged root file system has index 2, so the images with index 0 and 1 are complete
        // by then. The check below relies on extraction in index order.
        int written;  // parts written before the rejection
        const char *message;
        Strings cleanup;
    };
    const Case cases[] = {
        {"MTD in memory", "MTD", "/tmp/tmpfile", corrupt, g_fwPartImageTmp, 2, "ROOTFS CRCERR",
         kMtdCleanup},
        {"MMC", "MMC", "/mnt/mmc/upgrade/tmpfile", corrupt, g_fwPartImageMmc, 2, "ROOTFS CRCERR",
         {}},
        {"USB", "USB", "/vendor/upgrade.bin", corrupt, g_fwPartImageTmp, 2, "ROOTFS CRCERR",
         kUsbCleanup},
        {"part buffer too large", "MMC", "/mnt/mmc/upgrade/tmpfile", hugeAbsent, g_fwPartImageMmc,
         0, "Firmware maxLenght = 2147483392Bytes\n", {}},
        {"not a package", "MTD", "/tmp/tmpfile", std::string(5000, 'x'), g_fwPartImageTmp, 0, "",
         kMtdCleanup},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        FakeBoard &b = rig.b;
        b.PutFile(c.file, c.package);
        std::string text = rig.Run(c.text, 0);
        EXPECT_TRUE(Contains(text, c.message)) << text;
        // Images finished before the rejection must be intact and later ones absent: the damaged
        // part leaves no file.
        for (int i = 0; i < FW_PART_COUNT; ++i) {
            EXPECT_EQ(i < c.written, b.HasFile(c.images[i])) << c.images[i];
            if (i < c.written) {
                EXPECT_TRUE(b.ReadFile(c.images[i]) == parts[i].plain);
            }
        }
        EXPECT_TRUE(b.Filter("sh:flash_eraseall").empty());
        EXPECT_TRUE(b.Filter("sh:nandwrite").empty());
        EXPECT_TRUE(b.Filter("pipe:ubiupdatevol").empty());
        EXPECT_FALSE(Contains(text, "access app_file error"));
        EXPECT_EQ(1, b.Count("pub:sync"));  // only the one while stopping the services
        // A rejected package still leads to the source's clean-up and the reboot, just without
        // flashing.
        EXPECT_EQ(FinalStage(c.cleanup), Tail(b.events, FinalStage(c.cleanup).size()));
    }
}

TEST_F(UpgradeTest, PackageThatCannotBeOpenedGoesStraightToTheFinalStage) {
    struct Case {
        const char *text;
        const char *file;
        // An unreadable file fails the access check, while a failing open comes after that check
        // has passed. That explains the extra feed in `before` for MTD and MMC; USB has its mount
        // and no feed in both cases.
        bool unreadable;  // else present but the open fails
        const char *message;
        Strings before;   // events between stopping the services and the final stage
        Strings cleanup;
    };
    // No disk is put on the board in these cases, so the mount names the fallback device.
    const std::string mount = "sh:mount -o iocharset=cp936 /dev/block/sda /vendor 2> /dev/null";
    const Case cases[] = {
        {"MTD", "/tmp/tmpfile", true, " UPGRADE_TMPFILE_NAND not access \n", {}, kMtdCleanup},
        {"MTD", "/tmp/tmpfile", false, " UPGRADE_TMPFILE_NAND open fail \n", {"feed"},
         kMtdCleanup},
        {"MMC", "/mnt/mmc/upgrade/tmpfile", true, " UPGRADE_TMPFILE_MMC not access \n", {}, {}},
        {"MMC", "/mnt/mmc/upgrade/tmpfile", false, " UPGRADE_TMPFILE_MMC open fail \n", {"feed"},
         {}},
        {"USB", "/vendor/upgrade.bin", true, " /vendor/upgrade.bin not access \n", {mount},
         kUsbCleanup},
        {"USB", "/vendor/upgrade.bin", false, " /vendor/upgrade.bin open fail \n", {mount},
         kUsbCleanup},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Rig rig;
        FakeBoard &b = rig.b;
        // The file must exist, or the access check would fail in the cases meant to get as far as
        // the open.
        b.PutFile(c.file, "x");
        (c.unreadable ? b.unreadable : b.openFails).insert(c.file);
        std::string text = rig.Run(c.text, 0);
        EXPECT_TRUE(Contains(text, c.message)) << text;
        Strings expected = kStopServices;
        expected.insert(expected.end(), c.before.begin(), c.before.end());
        Strings final = FinalStage(c.cleanup);
        expected.insert(expected.end(), final.begin(), final.end());
        // The whole event list is compared, so an extra feed or command anywhere would show.
        EXPECT_EQ(expected, b.events);
    }
}

TEST_F(UpgradeTest, FlashingDependsOnTheImageFilesPresentNotOnThePackage) {
    // The mask clears bits 0 to 4, those of the five parts, and sets all the others. The header
    // passes its check but no image is extracted, so any image found later was there before.
    board.PutFile("/tmp/tmpfile", Package({}, [](FirmwareHeader &h) { h.partMask = ~0x1fu; }));
    board.PutFile("/tmp/kernel.bin", "left by an earlier run");
    EXPECT_EQ(0, Run("MTD"));
    // The order of the messages is that of flashing. Each missing image is reported and skipped
    // without ending the sequence.
    EXPECT_TRUE(Contains(out, "access app_file error\nsub start up line = 680 \n"
                              "access extend_file error\n"
                              "updater cmd =nandwrite -p /dev/mtd/mtd7 /tmp/kernel.bin \n"
                              "access rootfs_file error\naccess uboot_file error\n"));
    // No erase appears for the root file system or the boot loader: a partition is erased only
    // when its image is there to be written.
    EXPECT_EQ((Strings{"sh:rm -f /tmp/tmpfile", "sh:flash_eraseall /dev/mtd/mtd7",
                       "sh:nandwrite -p /dev/mtd/mtd7 /tmp/kernel.bin"}),
              board.Filter("sh:"));
}

TEST_F(UpgradeTest, ImageFileFailuresStopBeforeFlashing) {
    const auto parts = AllParts();
    struct Case {
        std::function<void(FakeBoard &)> breakIt;
        const char *message;
    };
    // The kernel is the second part, so the boot loader is already written when it fails and the
    // root file system is not yet begun. The limit of 100 cuts the 4429-byte kernel short; a short
    // write counts as an error and is not continued.
    const Case cases[] = {
        {[](FakeBoard &b) { b.openFails.insert("/mnt/mmc/upgrade/kernel.bin"); },
         "open error, [-1]\n"},
        {[](FakeBoard &b) { b.writeLimit["/mnt/mmc/upgrade/kernel.bin"] = 100; },
         "write error, [100]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Rig rig;
        FakeBoard &b = rig.b;
        b.PutFile("/mnt/mmc/upgrade/tmpfile", Package(parts));
        c.breakIt(b);
        std::string text = rig.Run("MMC", 0);
        EXPECT_TRUE(Contains(text, "/mnt/mmc/upgrade/uboot.bin parsed success!\n" +
                                       std::string(c.message)))
            << text;
        EXPECT_FALSE(Contains(text, "kernel.bin parsed success"));
        EXPECT_FALSE(b.HasFile("/mnt/mmc/upgrade/rootfs.bin"));
        // MTD erases and writes go through the shell, so no shell command at all means that
        // neither was tried.
        EXPECT_TRUE(b.Filter("sh:").empty());
        EXPECT_EQ(FinalStage({}), Tail(b.events, FinalStage({}).size()));
    }
}

TEST_F(UpgradeTest, TextNamingNoSourceChangesNothingButSuspendsSupervision) {
    // The name is matched with its case and from the first character: lower case, a leading blank,
    // a leading X and a cut name are all refused. Text after the name is accepted, as the MTD test
    // above shows.
    for (const char *text : {"mtd", "Mmc", "US", "", " MTD", "XMMC"}) {
        SCOPED_TRACE(text);
        Rig rig;
        FakeBoard &b = rig.b;
        // Cleared for each text, because the run before has left it at 1 and the check below would
        // then prove nothing.
        g_bStopCheck = 0;
        std::string printed = rig.Run(text, -1);
        EXPECT_EQ(" >>> path fail\n", printed);
        EXPECT_TRUE(b.events.empty());
        EXPECT_EQ(1, g_bStopCheck);
    }
}

TEST_F(UpgradeTest, SurvivorReportsPrintTheFirstLiveProcessOnly) {
    // Four kinds of line are told apart: the grep itself, a dead process marked Z, a process with
    // another name and live matches. Process 104 is the first live match, and the report stops
    // there without reaching 105.
    board.pipeOutput["ps | grep tavi_server"] =
        "  101 root      1024 S    grep tavi_server\n"
        "  102 root         0 Z    [tavi_server]  Z \n"
        "  103 root      2048 S    /usr/bin/other\n"
        "  104 root      4096 S    /usr/bin/tavi_server -d\n"
        "  105 root      4096 S    /usr/bin/tavi_server -e\n";
    board.pipeFails.insert("ps | grep quelld.bin");
    // The message about a failed popen goes to standard error, which can be captured around Run
    // because Run itself captures only standard output.
    testing::internal::CaptureStderr();
    Run("MMC");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Contains(out, "  104 root      4096 S    /usr/bin/tavi_server -d\n\n")) << out;
    EXPECT_FALSE(Contains(out, "tavi_server -e"));
    EXPECT_FALSE(Contains(out, "grep tavi_server"));
    EXPECT_TRUE(Contains(err, "popen ps | grep quelld.bin fail")) << err;
    EXPECT_EQ(1, board.Count("pipe:ps | grep oxmond.bin"));  // went on after the failure
}

TEST_F(UpgradeTest, MainApplicationReportCountsPiecesOverTheProcessLife) {
    // A 100-character line is read as two pieces of 63 and 37 characters, each counted and
    // filtered on its own: the first lacks the name, the second is printed.
    const std::string longLine = "  900 root  " + std::string(76, 'x') + " oxmond.bin\n";
    // 12 characters in front, 76 x's and 12 at the end. The first piece of 63 takes 51 of the x's,
    // leaving 25 x's and the name for the second.
    ASSERT_EQ(100u, longLine.size());
    board.pipeOutput["ps | grep oxmond.bin"] = longLine + longLine;
    // Starts close to the limit: the first piece makes 13, the second makes 14 and is printed,
    // which ends the report before the repeated line is read. At 14 there is no complaint yet.
    state.oxmondLines = 12;
    Run("MMC");
    EXPECT_EQ(0u, out.find(std::string(25, 'x') + " oxmond.bin\n\n")) << out;
    EXPECT_FALSE(Contains(out, "  900 root"));
    EXPECT_FALSE(Contains(out, "wait_ oxmond.bin"));
    EXPECT_EQ(14, state.oxmondLines);

    // The first piece now raises the count to 16, which brings the complaint and ends the report,
    // so the second piece is neither counted nor printed.
    state.oxmondLines = 15;
    Run("MMC");
    EXPECT_TRUE(Contains(out, "wait_ oxmond.bin can not be killed! update anyway \n"));
    EXPECT_EQ(16, state.oxmondLines);
    Run("MMC");  // never reset: the first piece of a later report stops it at once
    EXPECT_TRUE(Contains(out, "wait_ oxmond.bin can not be killed! update anyway \n"));
    EXPECT_EQ(17, state.oxmondLines);
}


// ---- images that cannot fit are refused before anything is written ----

// Parts of the given sizes, indexed by part, in index order in the file.
std::vector<Part> PartsOfSize(const std::vector<std::pair<int, size_t>> &sizes) {
    // The file order is the order of `sizes`, and positions in the result are not part indices: a
    // lone application image sits at position 0. Callers therefore go by p.index.
    std::vector<Part> parts;
    for (auto [index, size] : sizes) parts.push_back({index, PlainImage(index, size)});
    return parts;
}

TEST_F(UpgradeTest, ImageLargerThanItsFlashTargetIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char *name;
        const char *text;
        std::vector<std::pair<int, size_t>> sizes;
        std::function<void(FakeBoard &)> setUp;
        const char *message;  // empty: the package fits and is flashed
    };
    const Case cases[] = {
        {"boot loader one byte over mtd4", "MTD", {{FW_PART_UBOOT, (256 << 10) + 1}},
         [](FakeBoard &) {},
         "UBOOT image of 262145 bytes does not fit /dev/mtd/mtd4 of 262144 bytes: nothing is "
         "flashed\n"},
        {"boot loader filling mtd4", "MTD", {{FW_PART_UBOOT, 256 << 10}}, [](FakeBoard &) {}, ""},
        {"a bad block in mtd4", "MTD", {{FW_PART_UBOOT, 256 << 10}},
         [](FakeBoard &b) {
             b.SetSysfs("/sys/class/mtd/mtd4/bad_blocks", "1\n");
             b.SetSysfs("/sys/class/mtd/mtd4/erasesize", "131072\n");
         },
         "UBOOT image of 262144 bytes does not fit /dev/mtd/mtd4 of 131072 bytes"},
        {"extension over its volume, from the card", "MMC",
         {{FW_PART_KERNEL, 8192}, {FW_PART_EXTEND, 131 * 129024 + 1}}, [](FakeBoard &) {},
         "EXTEND image of 16902145 bytes does not fit /dev/ubi0_2 of 16902144 bytes"},
        // Where sysfs does not tell, the node does; where neither does, nothing is erased.
        {"mtd4's size neither in sysfs nor from its node", "MTD", {{FW_PART_UBOOT, 4096}},
         [](FakeBoard &b) { b.RemoveFile("/sys/class/mtd/mtd4/size"); },
         "UBOOT: the size of /dev/mtd/mtd4 cannot be read from sysfs or the device: nothing is "
         "flashed\n"},
        {"mtd4's size unreadable text, a node that answers nothing", "USB",
         {{FW_PART_UBOOT, 4096}},
         [](FakeBoard &b) {
             b.SetSysfs("/sys/class/mtd/mtd4/size", "lots\n");
             b.PutFile("/dev/mtd/mtd4", "");
         },
         "UBOOT: the size of /dev/mtd/mtd4 cannot be read from sysfs or the device"},
        {"mtd4's node, one byte over", "MTD", {{FW_PART_UBOOT, (256 << 10) + 1}},
         [](FakeBoard &b) {
             b.RemoveFile("/sys/class/mtd/mtd4/size");
             b.PutFile("/dev/mtd/mtd4", "");
             b.mtdNodes["/dev/mtd/mtd4"] = {256 << 10, 128 << 10, {}};
         },
         "UBOOT image of 262145 bytes does not fit /dev/mtd/mtd4 of 262144 bytes"},
        {"mtd4's node, a bad block", "MTD", {{FW_PART_UBOOT, 256 << 10}},
         [](FakeBoard &b) {
             b.RemoveFile("/sys/class/mtd/mtd4/size");
             b.PutFile("/dev/mtd/mtd4", "");
             b.mtdNodes["/dev/mtd/mtd4"] = {256 << 10, 128 << 10, {128 << 10}};
         },
         "UBOOT image of 262144 bytes does not fit /dev/mtd/mtd4 of 131072 bytes"},
        {"mtd4's node, filled", "MTD", {{FW_PART_UBOOT, 256 << 10}},
         [](FakeBoard &b) {
             b.RemoveFile("/sys/class/mtd/mtd4/size");
             b.PutFile("/dev/mtd/mtd4", "");
             b.mtdNodes["/dev/mtd/mtd4"] = {256 << 10, 128 << 10, {}};
         },
         ""},
        {"ubi0_2's node, one byte over", "MMC", {{FW_PART_EXTEND, 131 * 129024 + 1}},
         [](FakeBoard &b) {
             b.RemoveFile("/sys/class/ubi/ubi0_2/reserved_ebs");
             b.PutFile("/dev/ubi0_2", "");
             std::filesystem::resize_file(b.HostPath("/dev/ubi0_2"), 131 * 129024);
         },
         "EXTEND image of 16902145 bytes does not fit /dev/ubi0_2 of 16902144 bytes"},
        {"ubi0_2's size neither in sysfs nor from its node", "MTD", {{FW_PART_EXTEND, 4096}},
         [](FakeBoard &b) { b.RemoveFile("/sys/class/ubi/ubi0_2/usable_eb_size"); },
         "EXTEND: the size of /dev/ubi0_2 cannot be read from sysfs or the device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        FakeBoard &b = rig.b;
        const auto parts = PartsOfSize(c.sizes);
        const bool mmc = strcmp(c.text, "MMC") == 0, usb = strcmp(c.text, "USB") == 0;
        b.PutFile(mmc ? "/mnt/mmc/upgrade/tmpfile" : usb ? "/vendor/upgrade.bin" : "/tmp/tmpfile",
                  Package(parts));
        b.info.freeram = 64u << 20;
        c.setUp(b);
        std::string text = rig.Run(c.text, 0);
        const char(*images)[128] = mmc ? g_fwPartImageMmc : g_fwPartImageTmp;
        if (*c.message == '\0') {
            EXPECT_FALSE(Contains(text, "cannot be read")) << text;
            for (const Part &p : parts) EXPECT_TRUE(b.ReadFile(images[p.index]) == p.plain);
            EXPECT_TRUE(FlashedOn(b));
            continue;
        }
        EXPECT_TRUE(Contains(text, c.message)) << text;
        EXPECT_FALSE(Contains(text, "Firmware maxLenght"));  // refused before the extraction
        for (int i = 0; i < FW_PART_COUNT; ++i) EXPECT_FALSE(b.HasFile(images[i])) << images[i];
        EXPECT_TRUE(b.Filter("sh:flash_eraseall").empty());
        EXPECT_TRUE(b.Filter("pipe:ubiupdatevol").empty());
        EXPECT_FALSE(Contains(text, "access app_file error"));
        Strings final = FinalStage(mmc ? Strings{} : usb ? kUsbCleanup : kMtdCleanup);
        EXPECT_EQ(final, Tail(b.events, final.size()));
    }
}

TEST_F(UpgradeTest, ImagesMustFitInWhatTheirFolderCanStillTake) {
    // Five parts of 64 KiB each, laid out one after the other behind the header.
    std::vector<std::pair<int, size_t>> sizes;
    for (int i = 0; i < FW_PART_COUNT; ++i) sizes.push_back({i, 64 << 10});
    const auto parts = PartsOfSize(sizes);
    const std::string pkg = Package(parts);
    struct Case {
        const char *name;
        std::function<void(FakeBoard &)> setUp;
        const char *message;  // empty: the upgrade goes on and flashes
        const char *text = "MTD";
    };
    // A file system in RAM without a block count, as ramfs reports itself.
    const auto ramfs = [](FakeBoard &b) {
        b.fs["/tmp"].f_type = static_cast<decltype(b.fs["/tmp"].f_type)>(0x858458f6);
        b.fs["/tmp"].f_blocks = b.fs["/tmp"].f_bavail = b.fs["/tmp"].f_bfree = 0;
    };
    const Case cases[] = {
        // Read whole: the file is gone, all five images go to /tmp.
        {"whole, /tmp holds them all", [](FakeBoard &) {}, ""},
        {"whole, /tmp one block short",
         [](FakeBoard &b) { b.fs["/tmp"].f_bavail = 5 * 16 - 1; },
         "the images need 327680 bytes in /tmp, which can take 323584: nothing is flashed\n"},
        // Part by part: each part's bytes of the package go back behind its image, so /tmp needs
        // room for about one image (and a block per part whose edges stay), and RAM for it and
        // the part read buffer.
        {"by parts, free RAM below the package",
         [&](FakeBoard &b) { b.info.freeram = static_cast<unsigned long>(pkg.size()) - 1; }, ""},
        {"by parts, /tmp room for one image",
         [&](FakeBoard &b) {
             b.info.freeram = static_cast<unsigned long>(pkg.size()) - 1;
             b.fs["/tmp"].f_bavail = 20;
         },
         ""},
        {"by parts, /tmp room below one image",
         [&](FakeBoard &b) {
             b.info.freeram = static_cast<unsigned long>(pkg.size()) - 1;
             b.fs["/tmp"].f_bavail = 19;
         },
         "the images need 81920 bytes in /tmp, which can take 77824"},
        {"by parts, RAM and buffers for the part buffer but not the image",
         [](FakeBoard &b) {
             b.info.freeram = (64 << 10) + 30000;
             b.info.bufferram = 30000;
         },
         "the images need 81920 bytes in /tmp, which can take 60000"},
        {"room not known", [](FakeBoard &b) { b.fs.clear(); },
         "the room in /tmp cannot be told (no file system figures): nothing is flashed\n"},
        // ramfs: free RAM is the room, and a package there gives no bytes back (no holes).
        {"ramfs, free RAM for the images",
         [&](FakeBoard &b) {
             ramfs(b);
             b.info.freeram = static_cast<unsigned long>(pkg.size()) + (400 << 10);
         },
         ""},
        {"ramfs, by parts, RAM for one image but not all",
         [&](FakeBoard &b) {
             ramfs(b);
             b.info.freeram = static_cast<unsigned long>(pkg.size()) - 1;
             b.info.bufferram = 0;
         },
         "the images need 327680 bytes in /tmp, which can take 264511"},
        {"ramfs, no free RAM figure",
         [&](FakeBoard &b) {
             ramfs(b);
             b.sysinfoOk = false;
         },
         "the room in /tmp cannot be told (no block count and no free RAM figure): nothing is "
         "flashed\n"},
        // The card and the USB disk keep the package whole beside the images.
        {"card, room for one image but not all",
         [](FakeBoard &b) {
             b.fs["/mnt/mmc/upgrade"] = b.fs["/tmp"];
             b.fs["/mnt/mmc/upgrade"].f_type = 0x4d44;  // FAT
             b.fs["/mnt/mmc/upgrade"].f_bavail = 40;
         },
         "the images need 327680 bytes in /mnt/mmc/upgrade, which can take 163840", "MMC"},
        {"USB, /tmp room for one image but not all",
         [](FakeBoard &b) { b.fs["/tmp"].f_bavail = 40; },
         "the images need 327680 bytes in /tmp, which can take 163840", "USB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        FakeBoard &b = rig.b;
        const bool mmc = strcmp(c.text, "MMC") == 0, usb = strcmp(c.text, "USB") == 0;
        b.PutFile(mmc ? "/mnt/mmc/upgrade/tmpfile" : usb ? "/vendor/upgrade.bin" : "/tmp/tmpfile",
                  pkg);
        b.info.freeram = 64u << 20;
        b.fs["/tmp"].f_type = 0x01021994;  // tmpfs: RAM
        c.setUp(b);
        std::string text = rig.Run(c.text, 0);
        const char(*images)[128] = mmc ? g_fwPartImageMmc : g_fwPartImageTmp;
        if (*c.message == '\0') {
            for (const Part &p : parts) EXPECT_TRUE(b.ReadFile(images[p.index]) == p.plain);
            EXPECT_TRUE(FlashedOn(b));
            continue;
        }
        EXPECT_TRUE(Contains(text, c.message)) << text;
        for (int i = 0; i < FW_PART_COUNT; ++i) EXPECT_FALSE(b.HasFile(images[i]));
        EXPECT_FALSE(FlashedOn(b));
        Strings final = FinalStage(mmc ? Strings{} : usb ? kUsbCleanup : kMtdCleanup);
        EXPECT_EQ(final, Tail(b.events, final.size()));
    }
}

// UBOOT occupies bytes 2368 to 22368 of the package and ROOTFS 34656 to 74656, with KERNEL moved
// inside it. Rounded inwards to 4096-byte pages, this gives 4096 to 20480 for UBOOT and 36864 to
// 73728 for ROOTFS. KERNEL is extracted before ROOTFS, so releasing its range at once would put
// zeros into ROOTFS.
TEST_F(UpgradeTest, FileModeGivesBackEachPartsBytesOnceItsImageIsWritten) {
    // KERNEL lies inside ROOTFS's bytes: its bytes must stay until ROOTFS has been read.
    const auto parts = PartsOfSize({{FW_PART_UBOOT, 20000}, {FW_PART_KERNEL, 12288},
                                    {FW_PART_ROOTFS, 40000}});
    std::string pkg = Package(parts, [](FirmwareHeader &h) {
        h.parts[FW_PART_KERNEL].offset = h.parts[FW_PART_ROOTFS].offset + 8192;
    });
    // The kernel's stored bytes where the header now says they are: ROOTFS's plain tail there
    // changes, so make ROOTFS's CRC cover the bytes as they now lie.
    const uint32_t rootfsAt = FW_HEADER_SIZE + 20000 + 12288;
    // Taken from the finished package, so the start of these bytes is already enciphered with the
    // kernel's key.
    std::string kernelStored = pkg.substr(FW_HEADER_SIZE + 20000, 12288);
    pkg.replace(rootfsAt + 8192, 12288, kernelStored);
    std::string rootfsPlain = parts[2].plain;
    // ROOTFS is enciphered only at its start, well before byte 8192, so the inserted bytes come
    // out just as stored. Its expected image thus contains the enciphered kernel.
    rootfsPlain.replace(8192, 12288, kernelStored);
    const FwKeys *keys = Fw_BuildKeys();
    {
        // ROOTFS's CRC can be corrected only after the bytes are in place, so the header is
        // deciphered, patched and sealed again. Its own CRC is renewed last, with the field at
        // zero, or the package would be refused.
        FirmwareHeader h;
        memcpy(&h, pkg.data(), sizeof h);
        DES_Decrypt(reinterpret_cast<uint8_t *>(&h), keys->header, sizeof h);
        h.parts[FW_PART_ROOTFS].crc = CRC32_Calc(
            reinterpret_cast<const uint8_t *>(rootfsPlain.data()), 40000);
        h.headerCrc = 0;
        h.headerCrc = CRC32_Calc(reinterpret_cast<const uint8_t *>(&h), sizeof h);
        DES_Encrypt(reinterpret_cast<uint8_t *>(&h), keys->header, sizeof h);
        pkg.replace(0, sizeof h, reinterpret_cast<const char *>(&h), sizeof h);
    }
    board.PutFile("/tmp/tmpfile", pkg);
    // One byte less than the package is enough to prevent reading it whole.
    board.info.freeram = static_cast<unsigned long>(pkg.size()) - 1;  // read part by part

    EXPECT_EQ(0, Run("MTD"));
    EXPECT_TRUE(Contains(out, "Firmware maxLenght = 40000Bytes\n"));
    EXPECT_TRUE(board.ReadFile("/tmp/uboot.bin") == parts[0].plain);
    EXPECT_TRUE(board.ReadFile("/tmp/kernel.bin") == parts[1].plain);
    EXPECT_TRUE(board.ReadFile("/tmp/rootfs.bin") == rootfsPlain);
    // UBOOT's whole pages (from 4096 up to 20000 + 2368), nothing of KERNEL, ROOTFS's whole pages.
    EXPECT_EQ((Strings{"punch:4096:16384", "punch:36864:36864"}), board.Filter("punch:"));
    const std::string left = board.ReadFile("/tmp/tmpfile");
    // The released pages read as zeros, while the file keeps its length and the offsets of the
    // later parts stay valid.
    EXPECT_TRUE(left.substr(4096, 16384) == std::string(16384, '\0'));
    EXPECT_TRUE(left.substr(0, 4096) == pkg.substr(0, 4096));  // the edges stay
    // Every message and step is the one of a package read by parts without giving anything back.
    EXPECT_TRUE(Flashed());
}

TEST_F(UpgradeTest, NothingIsGivenBackOfAPackageOnTheCardOrReadWhole) {
    for (const char *text : {"MMC", "USB", "MTD"}) {
        SCOPED_TRACE(text);
        Rig rig;
        FakeBoard &b = rig.b;
        // This part covers whole pages from 4096 to 65536. Reading it by parts from /tmp would
        // release them, so the absence of a punch is meaningful.
        const std::string pkg = Package(PartsOfSize({{FW_PART_APP, 64 << 10}}));
        // The second letter separates MMC from MTD, and the first picks out USB.
        const char *file = text[1] == 'M' ? "/mnt/mmc/upgrade/tmpfile"
                           : text[0] == 'U' ? "/vendor/upgrade.bin" : "/tmp/tmpfile";
        b.PutFile(file, pkg);
        rig.Run(text, 0);
        EXPECT_TRUE(b.Filter("punch:").empty());
        // True for MMC and USB, whose package must remain byte for byte.
        if (text[0] != 'M' || text[1] == 'M') {
            EXPECT_TRUE(b.ReadFile(file) == pkg);
        }
    }
}

TEST(UpgradeRoom, PeakOfTheImagesWithAndWithoutGivingBack) {
    FirmwareHeader h{};
    // Keeps the mask and the part's entry in step: a size without its bit counts as absent. The
    // CRC stays 0, as only offsets and sizes matter here.
    auto put = [&](int i, uint32_t offset, int32_t size) {
        h.partMask |= 1u << i;
        h.parts[i] = PartInfo{offset, size, 0, {}};
    };
    put(FW_PART_UBOOT, 4096, 8192);
    put(FW_PART_ROOTFS, 12288, 10000);  // ends inside a block: 8192 of it is given back
    put(FW_PART_EXTEND, 24576, 4096);
    h.parts[FW_PART_APP].size = 1 << 30;  // absent: counts for nothing
    struct Case {
        bool release;
        uint64_t block;
        uint64_t peak;
    };
    // Rounded up to blocks, the images take 8192, 12288 and 4096 bytes, 24576 in all without
    // giving back. With it, UBOOT's 8192 are returned before ROOTFS is written, so the peak is
    // 12288. ROOTFS then returns 8192 and keeps 4096, and EXTEND brings the total only to 8192.
    // With a block of 1 nothing is rounded: the sum is 22288 and the peak is ROOTFS's 10000.
    const Case cases[] = {
        {false, 4096, 8192 + 12288 + 4096},
        {true, 4096, 12288},       // ROOTFS's image while UBOOT's bytes are back
        {false, 1, 8192 + 10000 + 4096},
        {true, 1, 10000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.release) + " " + std::to_string(c.block));
        EXPECT_EQ(c.peak, ImagesPeak(h, c.release, c.block));
    }
}

}  // namespace
}  // namespace startup::test
