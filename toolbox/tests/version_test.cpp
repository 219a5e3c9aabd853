// The build stamp, read back from the built program and from a stripped copy, the way a tool that
// inspects the device's files finds it: by name in the dynamic symbol table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/elf_file.h"

namespace {

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The bytes of the exported object name; fails the test when it is absent.
::testing::AssertionResult ExportedObject(const std::string &path, const char *name,
                                          std::string *bytes) {
    std::string why;
    if (testsupport::ElfFile(path).exported_object(name, bytes, &why))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why;
}

TEST(BuildStamp, ReadsBackFromBuiltAndStrippedProgram) {
    std::string revision = ReadFile(TOOLBOX_REVISION_FILE);
    ASSERT_FALSE(revision.empty()) << "no revision recorded by the build";
    revision.pop_back();  // its newline
    ASSERT_EQ(revision.size(), 8u) << revision;
    EXPECT_EQ(revision[0], 'g') << revision;
    EXPECT_EQ(revision.find_first_not_of("0123456789abcdef", 1), std::string::npos) << revision;
    const std::string expected = "QTV1####" + revision + "CM_KRBOX#####VTQ";

    for (const char *path : {TOOLBOX_PROGRAM, TOOLBOX_STRIPPED}) {
        SCOPED_TRACE(path);
        std::string stamp;
        ASSERT_TRUE(ExportedObject(path, "version", &stamp));
        EXPECT_EQ(stamp.size(), 32u);
        EXPECT_EQ(stamp, expected);
        EXPECT_EQ(stamp.find('\0'), std::string::npos);
    }
}

}  // namespace
