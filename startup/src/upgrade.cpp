#include "upgrade.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "flags.h"
#include "fw_package.h"
#include "upgrade_room.h"
#include "upgrade_signature.h"
#include "watchdog.h"

namespace startup {
namespace {

enum class Source { Mtd, Mmc, Usb };

constexpr char kTmpfileNand[] = "/tmp/tmpfile";
constexpr char kTmpfileMmc[] = "/mnt/mmc/upgrade/tmpfile";
constexpr char kUsbPackage[] = "/vendor/upgrade.bin";
constexpr char kUsbMountPoint[] = "/vendor";
// Once the oxmond.bin reports have read this many pieces in all, the upgrade stops waiting on it.
constexpr int kOxmondLineLimit = 15;
// The line the device's logs have always shown between the two volume updates.
constexpr int kSubStartUpLine = 680;

bool ParseSource(const char *text, Source *out) {
    if (text == nullptr) return false;
    if (strncmp(text, "MTD", 3) == 0) *out = Source::Mtd;
    else if (strncmp(text, "MMC", 3) == 0) *out = Source::Mmc;
    else if (strncmp(text, "USB", 3) == 0) *out = Source::Usb;
    else return false;
    return true;
}

// The image paths are fixed and short; a command that would not fit is never run cut short.
bool FlashCommand(char (&cmd)[128], const char *format, const char *image) {
    int n = snprintf(cmd, sizeof cmd, format, image);
    return n > 0 && static_cast<size_t>(n) < sizeof cmd;
}

const char (*ImageTable(Source src))[128] {
    return src == Source::Mmc ? g_fwPartImageMmc : g_fwPartImageTmp;
}

struct Procedure {
    StartupCtx &ctx;
    Board &board;
    UpgradeState &state;
    Source source;
    // The package's verified header, once the room checks have read it.
    FirmwareHeader header{};
    bool headerKnown = false;
    // The package file in /tmp while its parts are read one by one: each part's bytes go back to
    // RAM once its image is written, so /tmp never holds the package and all its images at once.
    int releaseFd = -1;
    uint64_t releaseBlock = 4096;
    // On a device that holds keys: the verified block the ranges are compared with.
    PackageSignature signature{};

    void Feed() { WtdFeed(board, ctx.pWtdHandle); }

    // Output and exit status are thrown away; only the wait for the command matters.
    void Quiet(const char *cmd) {
        char out[32] = {};
        FILE *f = board.PipeOpen(cmd, "r");
        if (f == nullptr) return;
        board.PipeRead(out, 1, sizeof out - 1, f);
        board.PipeClose(f);
    }

    // Prints the first line piece that shows `name` still running (not the grep, not a zombie).
    void SurvivorReport(const char *name, const char *cmd, const char *grepText,
                        const char *failText, bool countPieces) {
        FILE *f = board.PipeOpen(cmd, "r");
        if (f == nullptr) {
            perror(failText);
            return;
        }
        char piece[64];
        while (board.PipeGets(piece, sizeof piece, f) != nullptr) {
            if (countPieces && ++state.oxmondLines > kOxmondLineLimit) {
                puts("wait_ oxmond.bin can not be killed! update anyway ");
                break;
            }
            if (strstr(piece, grepText) != nullptr) continue;
            if (strstr(piece, name) == nullptr) continue;
            if (strstr(piece, " Z ") != nullptr) continue;
            puts(piece);
            break;
        }
        board.PipeClose(f);
    }

    void StopServices() {
        Feed();
        board.PubSystem("killall -9  oxmond.bin");
        Feed();
        board.PubSystem("sync");
        board.PubSystem("echo 3 > /proc/sys/vm/drop_caches");
        board.PubSystem("killall -9  tavi_server");
        board.PubSystem("killall -9  quelld.bin");
        board.PubSystem("killall -9  hostapd");
        Feed();
        board.PubSystem("killall -9  udhcpd");
        board.PubSystem("killall -9  pppd");
        board.PubSystem("killall -9  chat");
        board.PubSystem("killall -9  lumo_server");
        Quiet("killall -9  telnetd");
        Feed();

        SurvivorReport("tavi_server", "ps | grep tavi_server", "grep tavi_server",
                       "popen ps | grep tavi_server fail", false);
        Feed();
        SurvivorReport("quelld.bin", "ps | grep quelld.bin", "grep quelld.bin",
                       "popen ps | grep quelld.bin fail", false);
        Feed();
        SurvivorReport("oxmond.bin", "ps | grep oxmond.bin", "grep oxmond.bin",
                       "popen ps | grep oxmond.bin fail", true);
        Feed();
        SurvivorReport("lumo_server", "ps | grep lumo_server", "grep lumo_server",
                       "popen ps | grep lumo_server fail", false);
        Feed();
    }

    void ReleaseMemoryAndFileSystems() {
        Quiet("sync");
        Quiet("echo 3 > /proc/sys/vm/drop_caches");
        board.SleepS(2);
        board.SleepS(1);
        Quiet("umount -l /opt");
        Feed();
        board.SleepS(2);
        Quiet("umount -l /mnt/nand");
        Feed();
        board.SleepS(2);
        Feed();
    }

    // Free RAM in bytes, or false when the system did not say. The device counts in bytes
    // (mem_unit 1); a larger unit is honoured so the figure never understates or wraps.
    bool AskMemory(uint64_t *freeBytes) {
        struct sysinfo info{};
        if (board.SysInfo(&info) != 0) return false;
        printf("Memeroy Info Total:%ld, Free:%ld, Cache:\t%ld\n", static_cast<long>(info.totalram),
               static_cast<long>(info.freeram), static_cast<long>(info.bufferram));
        uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
        *freeBytes = static_cast<uint64_t>(info.freeram) * unit;
        return true;
    }

    int WritePart(int index, const uint8_t *image, int32_t size) {
        const char *path = ImageTable(source)[index];
        int fd = board.Open(path, O_WRONLY | O_CREAT | O_TRUNC, kImageFileMode);
        if (fd < 0) {
            printf("open error, [%d]\n", -1);
            return -1;
        }
        ssize_t written = board.Write(fd, image, static_cast<size_t>(size));
        if (written != static_cast<ssize_t>(size)) {
            printf("write error, [%d]\n", static_cast<int>(written));
            board.Close(fd);
            return -1;
        }
        board.Close(fd);
        if (source == Source::Mmc) printf("%s parsed success!\n", path);
        if (releaseFd >= 0 && headerKnown) {
            ByteRange r = ReleasableRange(header, index, releaseBlock);
            // Where the file system cannot punch holes the package just stays whole.
            if (r.length > 0)
                board.PunchHole(releaseFd, static_cast<off_t>(r.offset),
                                static_cast<off_t>(r.length));
        }
        return 0;
    }

    // In front of the extraction: false (after its message) when an image is larger than its
    // flash target or the images cannot fit in their folder, before anything is written. A
    // package whose header is not valid goes on to the extraction, which rejects it.
    bool PackageFits(const uint8_t *package, uint32_t packageLength, int fd) {
        uint8_t raw[FW_HEADER_SIZE];
        if (package != nullptr) {
            if (packageLength < FW_HEADER_SIZE) return true;
            memcpy(raw, package, sizeof raw);
        } else {
            off_t at = board.Seek(fd, 0, SEEK_CUR);
            ssize_t n = board.Read(fd, raw, sizeof raw);
            board.Seek(fd, at, SEEK_SET);
            if (n != static_cast<ssize_t>(sizeof raw)) return true;
        }
        if (!ReadPackageHeader(raw, &header)) return true;
        headerKnown = true;
        if (!PartsFitTargets(board, header)) return false;
        // File mode reads each part into one buffer: the largest present part is taken from RAM
        // besides the images.
        uint64_t buffer = 0;
        if (package == nullptr) {
            for (int i = 0; i < FW_PART_COUNT; ++i)
                if ((header.partMask & (1u << i)) != 0 && header.parts[i].size > 0)
                    buffer = std::max<uint64_t>(buffer,
                                                static_cast<uint32_t>(header.parts[i].size));
        }
        const bool release = source == Source::Mtd && package == nullptr;
        const char *folder = source == Source::Mmc ? "/mnt/mmc/upgrade" : "/tmp";
        struct statfs fs{};
        if (release && board.StatFs(folder, &fs) == 0 && fs.f_bsize > 0)
            releaseBlock = static_cast<uint64_t>(fs.f_bsize);
        // The room counts the bytes given back only where the file system gives them.
        if (!ImagesFitFolder(board, header, folder, release && GivesBytesBack(board, folder),
                             buffer))
            return false;
        // The package is read through a read-only descriptor; giving bytes back needs a writable
        // one. Without it the package just stays whole.
        if (release) releaseFd = board.Open(kTmpfileNand, O_WRONLY, 0);
        return true;
    }

    // Opens the package and checks and writes every present part. Returns true when all of them
    // were written; every failure has printed its message and goes to the final stage.
    bool Extract() {
        uint64_t freeBytes = 0;
        bool freeKnown = AskMemory(&freeBytes);

        int fd = -1;
        uint8_t *package = nullptr;
        uint32_t packageLength = 0;
        switch (source) {
        case Source::Mtd: {
            if (board.Access(kTmpfileNand, R_OK) != 0) {
                puts(" UPGRADE_TMPFILE_NAND not access ");
                return false;
            }
            Feed();
            fd = board.Open(kTmpfileNand, O_RDONLY, 0);
            if (fd < 0) {
                puts(" UPGRADE_TMPFILE_NAND open fail ");
                return false;
            }
            off_t length = board.Seek(fd, 0, SEEK_END);
            printf("filelen = %d\n", static_cast<int>(length));
            board.Seek(fd, 0, SEEK_SET);
            // Read whole only when it fits in free RAM; with no figure (sysinfo failed) or no
            // length (seek failed) the package is read part by part from its file.
            if (freeKnown && length >= 0 && static_cast<uint64_t>(length) <= SIZE_MAX &&
                freeBytes > static_cast<uint64_t>(length)) {
                size_t n = static_cast<size_t>(length);
                auto *buf = static_cast<uint8_t *>(board.Alloc(n == 0 ? 1 : n));
                if (buf != nullptr && board.Read(fd, buf, n) == static_cast<ssize_t>(n)) {
                    board.Close(fd);
                    fd = -1;
                    package = buf;
                    packageLength = static_cast<uint32_t>(n);
                    // The package is in RAM now: give its file's space and cache back before the
                    // parts are deciphered in place.
                    board.Shell("rm -f /tmp/tmpfile");
                    Quiet("sync");
                    Quiet("echo 3 > /proc/sys/vm/drop_caches");
                } else if (buf != nullptr) {
                    board.Free(buf);
                }
            }
            break;
        }
        case Source::Mmc:
            if (board.Access(kTmpfileMmc, R_OK) != 0) {
                puts(" UPGRADE_TMPFILE_MMC not access ");
                return false;
            }
            Feed();
            fd = board.Open(kTmpfileMmc, O_RDONLY, 0);
            if (fd < 0) {
                puts(" UPGRADE_TMPFILE_MMC open fail ");
                return false;
            }
            break;
        case Source::Usb: {
            const char *device = "/dev/block/sda";
            if (board.Access("/dev/block/sda1", F_OK) == 0) device = "/dev/block/sda1";
            else if (board.Access("/dev/block/sda4", F_OK) == 0) device = "/dev/block/sda4";
            char cmd[128] = {};
            snprintf(cmd, sizeof cmd, "mount -o iocharset=cp936 %s %s 2> /dev/null", device,
                     kUsbMountPoint);
            board.Shell(cmd);
            if (board.Access(kUsbPackage, R_OK) != 0) {
                puts(" /vendor/upgrade.bin not access ");
                return false;
            }
            fd = board.Open(kUsbPackage, O_RDONLY, 0);
            if (fd < 0) {
                puts(" /vendor/upgrade.bin open fail ");
                return false;
            }
            break;
        }
        }

        // A keyed device takes nothing from a package, not even its header's sizes, before the
        // signature has verified.
        if (!signature.Check(board, package, packageLength, fd) ||
            !PackageFits(package, packageLength, fd)) {
            if (fd >= 0) board.Close(fd);
            if (package != nullptr) board.Free(package);
            return false;
        }

        FwHooks hooks{};
        hooks.feed = [](void *p) { static_cast<Procedure *>(p)->Feed(); };
        hooks.writePart = [](void *p, int index, const uint8_t *image, int32_t size) {
            return static_cast<Procedure *>(p)->WritePart(index, image, size);
        };
        hooks.ctx = this;
        if (signature.keyed()) {
            hooks.stored = [](void *p, int index, const uint8_t *bytes, uint32_t size) {
                return static_cast<Procedure *>(p)->signature.CompareStored(index, bytes, size);
            };
        }
        FwAllocator alloc{};
        alloc.allocate = [](void *p, size_t n) {
            return static_cast<Procedure *>(p)->board.Alloc(n);
        };
        alloc.release = [](void *p, void *block) {
            static_cast<Procedure *>(p)->board.Free(block);
        };
        alloc.ctx = this;
        int rc = package != nullptr
                     ? Fw_ExtractMemory(package, packageLength, Fw_BuildKeys(), &hooks)
                     : Fw_ExtractFileWith(fd, Fw_BuildKeys(), &hooks, &alloc);

        // Nothing of the package is needed after extraction, whatever its outcome.
        if (rc == 0) Feed();
        if (releaseFd >= 0) board.Close(releaseFd);
        releaseFd = -1;
        if (fd >= 0) board.Close(fd);
        if (package != nullptr) board.Free(package);
        if (rc != 0) return false;
        board.PubSystem("sync");
        return true;
    }

    void FlashVolume(const char *format, const char *image, const char *missing) {
        char cmd[128] = {};
        if (board.Access(image, R_OK) == 0 && FlashCommand(cmd, format, image)) {
            printf("updater cmd =%s \n", cmd);
            Quiet(cmd);
        } else {
            puts(missing);
        }
    }

    void FlashPartition(const char *erase, const char *format, const char *image,
                        const char *missing) {
        char cmd[128] = {};
        if (board.Access(image, R_OK) == 0 && FlashCommand(cmd, format, image)) {
            board.Shell(erase);
            printf("updater cmd =%s \n", cmd);
            board.Shell(cmd);
        } else {
            puts(missing);
        }
    }

    // Flashes whatever image files are readable now, the boot loader last.
    void Flash() {
        const char(*images)[128] = ImageTable(source);
        Feed();
        FlashVolume("ubiupdatevol /dev/ubi0_1 %s", images[FW_PART_APP], "access app_file error");
        printf("sub start up line = %d \n", kSubStartUpLine);
        Feed();
        FlashVolume("ubiupdatevol /dev/ubi0_2  %s", images[FW_PART_EXTEND],
                    "access extend_file error");
        Feed();
        FlashPartition("flash_eraseall /dev/mtd/mtd7", "nandwrite -p /dev/mtd/mtd7 %s",
                       images[FW_PART_KERNEL], "access kernel_file error");
        Feed();
        FlashPartition("flash_eraseall /dev/mtd/mtd8", "nandwrite -p /dev/mtd/mtd8 %s",
                       images[FW_PART_ROOTFS], "access rootfs_file error");
        Feed();
        FlashPartition("flash_eraseall /dev/mtd/mtd4", "nandwrite -p /dev/mtd/mtd4 %s",
                       images[FW_PART_UBOOT], "access uboot_file error");
        Feed();
    }

    void RemoveQuietly(const char *pattern) {
        char cmd[65] = {};
        snprintf(cmd, 64, "rm -rf %s", pattern);
        Quiet(cmd);
    }

    int FinalStage() {
        Quiet("sync");
        board.SleepS(4);
        switch (source) {
        case Source::Mtd:
            RemoveQuietly("/tmp/*");
            RemoveQuietly("/mnt/update/*");
            break;
        case Source::Usb:
            RemoveQuietly("/mnt/mmc/upgrade/*");
            break;
        case Source::Mmc:  // the card keeps its package and images
            break;
        }
        Quiet("busybox reboot -f");
        return 0;
    }
};

}  // namespace

int Update(const char *text, StartupCtx &ctx, Board &board, UpgradeState &state) {
    // Before anything else: the clients about to be stopped must not look silent to the watchdog.
    StoreFlag(g_bStopCheck, 1);
    Source source;
    if (!ParseSource(text, &source)) {
        puts(" >>> path fail");
        return -1;
    }
    Procedure proc{ctx, board, state, source};
    proc.StopServices();
    proc.ReleaseMemoryAndFileSystems();
    if (proc.Extract()) proc.Flash();
    return proc.FinalStage();
}

}  // namespace startup
