// The build stamp, read back from the built program and from a stripped copy, the way a tool that
// inspects the device's files finds it: by name in the dynamic symbol table.
#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

template <class T>
bool ReadAt(const std::string &file, size_t offset, T *out) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
    std::memcpy(out, file.data() + offset, sizeof(T));
    return true;
}

// The bytes of the exported object name in a 32-bit ELF file; fails the test when it is absent.
::testing::AssertionResult ExportedObject(const std::string &file, const char *name,
                                          std::string *bytes) {
    Elf32_Ehdr eh{};
    if (!ReadAt(file, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS32) {
        return ::testing::AssertionFailure() << "not a 32-bit ELF file";
    }
    auto section = [&](unsigned i, Elf32_Shdr *sh) {
        return i < eh.e_shnum && ReadAt(file, eh.e_shoff + i * sizeof(Elf32_Shdr), sh);
    };
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf32_Shdr symtab{}, strtab{};
        if (!section(i, &symtab) || symtab.sh_type != SHT_DYNSYM) continue;
        if (!section(symtab.sh_link, &strtab)) break;
        for (size_t off = 0; off + sizeof(Elf32_Sym) <= symtab.sh_size; off += sizeof(Elf32_Sym)) {
            Elf32_Sym sym{};
            if (!ReadAt(file, symtab.sh_offset + off, &sym)) break;
            const size_t name_at = strtab.sh_offset + sym.st_name;
            if (name_at >= file.size() || std::strcmp(file.c_str() + name_at, name) != 0) continue;
            Elf32_Shdr home{};
            if (sym.st_shndx == SHN_UNDEF || !section(sym.st_shndx, &home)) {
                return ::testing::AssertionFailure() << name << " is not defined in the file";
            }
            if (ELF32_ST_TYPE(sym.st_info) != STT_OBJECT ||
                ELF32_ST_BIND(sym.st_info) != STB_GLOBAL) {
                return ::testing::AssertionFailure() << name << " is not a global data object";
            }
            const size_t at = home.sh_offset + (sym.st_value - home.sh_addr);
            if (at > file.size() || file.size() - at < sym.st_size) {
                return ::testing::AssertionFailure() << name << " lies outside the file";
            }
            bytes->assign(file, at, sym.st_size);
            return ::testing::AssertionSuccess();
        }
    }
    return ::testing::AssertionFailure() << name << " is not in the dynamic symbol table";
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
        const std::string file = ReadFile(path);
        std::string stamp;
        ASSERT_TRUE(ExportedObject(file, "version", &stamp));
        EXPECT_EQ(stamp.size(), 32u);
        EXPECT_EQ(stamp, expected);
        EXPECT_EQ(stamp.find('\0'), std::string::npos);
    }
}

}  // namespace
