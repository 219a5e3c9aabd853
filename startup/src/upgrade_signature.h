// Signed packages on a device that holds public keys: the block checked before the header, the
// package's security version against the device's floor, and each range compared with its signed
// digest as the extraction obtains it.
//
// The keys and the floor are files of the root file system, installed with the firmware, so they
// move forward with it and are as protected as the firmware itself. A device without a key takes
// every package as before and prints nothing more.
#ifndef STARTUP_UPGRADE_SIGNATURE_H
#define STARTUP_UPGRADE_SIGNATURE_H

#include <stdint.h>

#include <vector>

#include "board.h"
#include "fw_signature.h"

namespace startup {

// The device's public keys: every "*.pub" file (PEM, Ed25519) in this folder.
inline constexpr char kFirmwareKeyDir[] = "/etc/firmware/keys";
// The lowest security version this firmware takes, a decimal number beside the keys, so that the
// floor moves forward with each firmware; 0 when the file is missing.
inline constexpr char kFirmwareFloorFile[] = "/etc/firmware/min-version";
// A service technician's one-time override of the floor: while this file exists, the next signed
// package may be older than the floor. Every upgrade that reaches the version check removes it,
// used or not, and one that cannot remove it does not take it. It lives on the data partition,
// where nothing of a package is ever written.
inline constexpr char kDowngradeOverride[] = "/data/firmware/allow-downgrade";

class PackageSignature {
public:
    // Before the header check. With no key installed: true, nothing printed, not keyed. Otherwise
    // reads the block from the end of the package (package and length in memory mode, fd in file
    // mode, whose position is kept), checks its signature with the device's keys and its security
    // version against the floor; false after one line saying why: the package is rejected.
    bool Check(Board &board, const uint8_t *package, uint32_t length, int fd);
    bool keyed() const { return keyed_; }

    // FwHooks::stored for a keyed device: the range's SHA-256 against its signed digest; -1 after
    // a line naming the range when they differ.
    int CompareStored(int index, const uint8_t *bytes, uint32_t size) const;

private:
    bool LoadKeys(Board &board, std::vector<FwPublicKey> &keys);
    bool ReadTail(Board &board, const uint8_t *package, uint32_t length, int fd,
                  std::vector<uint8_t> &tail, uint64_t &fileLength);
    bool CheckVersion(Board &board);

    bool keyed_ = false;
    FwSignatureBlock block_{};
};

}  // namespace startup

#endif
