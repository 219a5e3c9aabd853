// The plug-in as a file: what it exports, the build stamp it carries, and the version query.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "driver_harness.h"
#include "testsupport/elf_file.h"

namespace sc2335test {
namespace {

// A file that cannot be opened yields an empty string rather than an error, so callers find out
// through their own checks on size or content.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

template <class T>
bool ReadAt(const std::string &file, size_t offset, T *out) {
    // The offset is tested first so that the unsigned subtraction cannot wrap. In a 10-byte file,
    // a 4-byte read at offset 8 leaves 2 bytes and is refused.
    if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
    // Copied rather than cast, since the offset need not be aligned for T.
    std::memcpy(out, file.data() + offset, sizeof(T));
    return true;
}

using Elf = testsupport::ElfFile;

const std::set<std::string> kFunctions = {"cus_camsensor_init_handle",
                                          "cus_camsensor_release_handle", "get_version_info"};
const std::set<std::string> kTables = {
    "Sensor_init_table_2M30fps", "Sensor_id_table", "sensor_cap", "def_order", "expo_reg",
    "vts_reg", "nr_reg", "temperature_reg_1", "mirror_reg", "PatternTbl"};

TEST(Sc2335Library, ExportsExactlyItsInterface) {
    for (const char *path : {library_path(), stripped_path()}) {
        SCOPED_TRACE(path);
        Elf elf(path);
        ASSERT_TRUE(elf.ok());
        std::set<std::string> names;
        for (const auto &[name, sym] : elf.symbols(SHT_DYNSYM, true)) {
            names.insert(name);
            const int type = ELF32_ST_TYPE(sym.st_info);
            // A name in neither set passes both type checks here; the set comparison after the
            // loop is what rejects it.
            if (kFunctions.count(name)) {
                EXPECT_EQ(type, STT_FUNC) << name;
            }
            if (kTables.count(name)) {
                EXPECT_EQ(type, STT_OBJECT) << name;
            }
        }
        std::set<std::string> expected = kFunctions;
        expected.insert(kTables.begin(), kTables.end());
        // Equality fails in both directions: on a missing export and on an additional one.
        EXPECT_EQ(names, expected);
    }
}

// The checks are EXPECT because gtest's ASSERT macros only work in functions returning void; a
// malformed revision is reported and the stamp is still built.
std::string ExpectedStamp() {
    std::string revision = ReadFile(SC2335_REVISION_FILE);
    if (!revision.empty() && revision.back() == '\n') revision.pop_back();
    EXPECT_EQ(revision.size(), 8u) << revision;
    EXPECT_EQ(revision[0], 'g');
    // The search starts at 1 to skip the leading 'g', leaving seven lowercase hex digits.
    EXPECT_EQ(revision.find_first_not_of("0123456789abcdef", 1), std::string::npos) << revision;
    return "QTV2####" + revision + "Q9_ISP######[BR:Q9_master]#VTQ";
}

TEST(Sc2335Library, BuildStampReadsBackFromBuiltAndStrippedFile) {
    const std::string expected = ExpectedStamp();
    // 8 characters of magic, 8 of revision and 30 of fixed tail; the 47 used below is this length
    // plus the NUL.
    ASSERT_EQ(expected.size(), 46u);

    // In the built file, through the pointer ISP_version holds.
    {
        Elf elf(library_path());
        ASSERT_TRUE(elf.ok());
        const auto symtab = elf.symbols(SHT_SYMTAB, false);
        auto it = symtab.find("ISP_version");
        if (it == symtab.end()) it = symtab.find("_ZL11ISP_version");  // a C++ file-local name
        ASSERT_NE(it, symtab.end()) << "no ISP_version in the built library";
        size_t at = 0;
        uint32_t target = 0;
        // Two translations are needed: the symbol's address gives the file offset of the pointer,
        // and the 32-bit address stored there gives the offset of the text.
        ASSERT_TRUE(elf.offset_of(it->second.st_value, &at));
        ASSERT_TRUE(ReadAt(elf.bytes(), at, &target));
        ASSERT_TRUE(elf.offset_of(target, &at)) << "ISP_version points nowhere in the file";
        EXPECT_STREQ(elf.bytes().c_str() + at, expected.c_str());
    }
    // In the stripped file, by its magic, once.
    {
        const std::string file = ReadFile(stripped_path());
        const size_t at = file.find("QTV2####");
        ASSERT_NE(at, std::string::npos);
        // Appending '\0' makes the terminator part of the comparison, so the stamp must end right
        // after its 46 characters.
        EXPECT_EQ(file.substr(at, 47), expected + '\0');
        EXPECT_EQ(file.find("QTV2####", at + 1), std::string::npos);
    }
    // And through the version query of both files, loaded.
    for (const char *path : {library_path(), stripped_path()}) {
        SCOPED_TRACE(path);
        // RTLD_NOW resolves function references during loading, so an unresolvable one fails here
        // rather than at a later call.
        void *dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(dl, nullptr) << dlerror();
        auto get = reinterpret_cast<void (*)(char *, int32_t)>(dlsym(dl, "get_version_info"));
        ASSERT_NE(get, nullptr);
        char buf[64] = {};
        get(buf, sizeof buf);
        EXPECT_EQ(std::string(buf), expected);
        dlclose(dl);
    }
}

TEST(Sc2335Library, VersionInfoTruncatesAndAlwaysTerminates) {
    const std::string stamp = ExpectedStamp();
    Sc2335Driver d;
    auto get = reinterpret_cast<void (*)(char *, int32_t)>(d.symbol("get_version_info"));
    ASSERT_NE(get, nullptr);
    struct Case {
        int32_t size;
        size_t copied;  // characters of the stamp before the NUL
        bool written;
    };
    // For a positive size, copied is the smaller of size - 1 and 46: size 10 gives 9 characters
    // and a NUL at index 9, 46 loses the last character, and 47 is the first that fits everything.
    const Case cases[] = {{-5, 0, false}, {0, 0, false},  {1, 0, true},   {10, 9, true},
                          {46, 45, true}, {47, 46, true}, {48, 46, true}, {100, 46, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        char buf[128];
        // The stamp contains no 'x', so any byte the call writes shows up.
        std::memset(buf, 'x', sizeof buf);
        get(buf, c.size);
        if (!c.written) {
            // A size of zero or below must leave the buffer untouched, without even a terminator.
            EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'x'));
            continue;
        }
        EXPECT_EQ(std::string(buf, c.copied), stamp.substr(0, c.copied));
        EXPECT_EQ(buf[c.copied], '\0');
        // This also rules out padding in the style of strncpy: with size 100, the 81 bytes from
        // index 47 on must still be 'x'.
        EXPECT_EQ(std::string(buf + c.copied + 1, sizeof buf - c.copied - 1),
                  std::string(sizeof buf - c.copied - 1, 'x'))
            << "bytes past the copy were touched";
    }
}

}  // namespace
}  // namespace sc2335test
