/*
 * Loads a whole file into a string and answers questions by copying ELF structures out of it at
 * bounds-checked offsets. The constructor settles ok_ once, and the section and symbol lookups
 * give a failure or an empty result when it is false. Those lookups walk the section headers and
 * follow sh_link from a symbol table to its string table. Addresses become file offsets through
 * the section that contains them.
 */
#include "testsupport/elf_file.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace testsupport {

template <class T> bool ElfFile::read_at(size_t offset, T *out) const
{
    // Subtracting after the first test avoids the wrap that offset + sizeof(T) could have. In a
    // 100-byte file a 4-byte read passes at 96 and fails at 97.
    if (offset > file_.size() || file_.size() - offset < sizeof(T))
        return false;
    // The offset need not be aligned for T, so the bytes are copied instead of read through a cast
    // pointer.
    std::memcpy(out, file_.data() + offset, sizeof(T));
    return true;
}

ElfFile::ElfFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    file_ = out.str();
    // The order matters: a file shorter than the header fails in read_at before its identification
    // bytes are looked at.
    ok_ = read_at(0, &eh_) && std::memcmp(eh_.e_ident, ELFMAG, SELFMAG) == 0 &&
          eh_.e_ident[EI_CLASS] == ELFCLASS32;
}

bool ElfFile::section(unsigned i, Elf32_Shdr *sh) const
{
    return ok_ && i < eh_.e_shnum && read_at(eh_.e_shoff + i * sizeof(Elf32_Shdr), sh);
}

std::map<std::string, Elf32_Sym> ElfFile::symbols(uint32_t table_type, bool globals_only) const
{
    std::map<std::string, Elf32_Sym> out;
    for (unsigned i = 0; ok_ && i < eh_.e_shnum; ++i) {
        Elf32_Shdr tab{}, str{};
        if (!section(i, &tab) || tab.sh_type != table_type)
            continue;
        if (!section(tab.sh_link, &str))
            break;
        for (size_t off = 0; off + sizeof(Elf32_Sym) <= tab.sh_size; off += sizeof(Elf32_Sym)) {
            Elf32_Sym sym{};
            if (!read_at(tab.sh_offset + off, &sym) || sym.st_shndx == SHN_UNDEF)
                continue;
            const int bind = ELF32_ST_BIND(sym.st_info);
            if (globals_only && bind != STB_GLOBAL && bind != STB_WEAK)
                continue;
            const size_t at = str.sh_offset + sym.st_name;
            if (sym.st_name == 0 || at >= file_.size())
                continue;
            // A later symbol of the same name replaces the earlier one.
            out[std::string(file_.c_str() + at)] = sym;
        }
    }
    return out;
}

bool ElfFile::offset_of(uint32_t addr, size_t *at) const
{
    for (unsigned i = 0; ok_ && i < eh_.e_shnum; ++i) {
        Elf32_Shdr sh{};
        // SHT_NOBITS sections occupy no file bytes, and address 0 marks sections that are not
        // loaded.
        if (!section(i, &sh) || sh.sh_type == SHT_NOBITS || sh.sh_addr == 0)
            continue;
        // With sh_addr 0x1000 and sh_offset 0x400, address 0x1010 gives offset 0x410.
        if (addr >= sh.sh_addr && addr - sh.sh_addr < sh.sh_size) {
            *at = sh.sh_offset + (addr - sh.sh_addr);
            return true;
        }
    }
    return false;
}

bool ElfFile::exported_object(const char *name, std::string *bytes, std::string *why) const
{
    auto fail = [&](const std::string &text) {
        if (why)
            *why = text;
        return false;
    };
    if (!ok_)
        return fail("not a 32-bit ELF file");
    for (unsigned i = 0; i < eh_.e_shnum; ++i) {
        Elf32_Shdr symtab{}, strtab{};
        if (!section(i, &symtab) || symtab.sh_type != SHT_DYNSYM)
            continue;
        if (!section(symtab.sh_link, &strtab))
            break;
        for (size_t off = 0; off + sizeof(Elf32_Sym) <= symtab.sh_size; off += sizeof(Elf32_Sym)) {
            Elf32_Sym sym{};
            if (!read_at(symtab.sh_offset + off, &sym))
                break;
            const size_t name_at = strtab.sh_offset + sym.st_name;
            if (name_at >= file_.size() || std::strcmp(file_.c_str() + name_at, name) != 0)
                continue;
            Elf32_Shdr home{};
            // A reserved index such as SHN_ABS has no section header, so it is reported like an
            // undefined symbol.
            if (sym.st_shndx == SHN_UNDEF || !section(sym.st_shndx, &home))
                return fail(std::string(name) + " is not defined in the file");
            if (ELF32_ST_TYPE(sym.st_info) != STT_OBJECT || ELF32_ST_BIND(sym.st_info) != STB_GLOBAL)
                return fail(std::string(name) + " is not a global data object");
            const size_t at = home.sh_offset + (sym.st_value - home.sh_addr);
            if (at > file_.size() || file_.size() - at < sym.st_size)
                return fail(std::string(name) + " lies outside the file");
            bytes->assign(file_, at, sym.st_size);
            return true;
        }
    }
    return fail(std::string(name) + " is not in the dynamic symbol table");
}

} // namespace testsupport
