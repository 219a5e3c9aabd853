// A 32-bit ELF file read whole, for tests that inspect built programs and libraries as files:
// the symbols they define and the bytes of the data they export.
#pragma once

#include <elf.h>
#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

namespace testsupport {

class ElfFile {
public:
    explicit ElfFile(const std::string &path);

    // The file was read and is a 32-bit ELF file.
    bool ok() const { return ok_; }
    const std::string &bytes() const { return file_; }
    const Elf32_Ehdr &header() const { return eh_; }

    bool section(unsigned i, Elf32_Shdr *sh) const;
    // The defined symbols of every table of `table_type` (SHT_DYNSYM, SHT_SYMTAB) by name;
    // with `globals_only` only global and weak ones.
    std::map<std::string, Elf32_Sym> symbols(uint32_t table_type, bool globals_only) const;
    // The file offset of a virtual address inside a section that has file contents.
    bool offset_of(uint32_t addr, size_t *at) const;
    // The bytes of the global data object `name` of the dynamic symbol table; false with the
    // reason when it is absent, undefined, of another kind or outside the file.
    bool exported_object(const char *name, std::string *bytes, std::string *why) const;

private:
    template <class T> bool read_at(size_t offset, T *out) const;

    std::string file_;
    Elf32_Ehdr eh_{};
    bool ok_ = false;
};

} // namespace testsupport
