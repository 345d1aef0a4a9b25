// Whether a file is a whole shared library for the running program, before
// the dynamic loader maps it. The loader maps each loadable segment from the
// file; a segment that reaches past the end of a truncated file (a copy cut
// short) is mapped all the same, and touching it kills the process with
// SIGBUS. A segment of an unknown type, or one whose type was changed away
// from loadable, leaves code or data unmapped, which crashes the process
// only when it is reached. A file that fails here is reported as a library
// that cannot be loaded instead. Plain byte reading: the rule holds on any host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace coffrelis {

enum class ElfVerdict {
  kWhole,              // an ELF shared object of the program's kind, all of it there
  kNotElf,             // no ELF file at all (a text, an empty file)
  kOtherArchitecture,  // an ELF file for another class, byte order or machine
  kNotSharedObject,    // an ELF program or object file, not a shared library
  kTruncated,          // its headers or a loadable segment lie past its end
  kDamaged,            // its program headers do not describe a library as linkers lay one out
};

// The bytes of an ELF header of either class (a 32-bit one takes 52): what
// the check reads first, and all it needs of the running program's file.
inline constexpr size_t kElfHeaderSize = 64;

// The largest program header table the check reads, as the kernel's own
// loader caps it: about a thousand entries, where linkers write a dozen.
inline constexpr size_t kElfProgramHeadersLimit = 65536;

// Reads size bytes of the file at offset, or fewer where the file (or what
// the reader has of it) ends.
using ElfFileReader = std::function<std::string(uint64_t offset, size_t size)>;

// read: the library's file, of file_size bytes. The check reads its ELF
// header, then its program header table where the header says it lies, and
// nothing else. program_header: the first bytes of the running program's
// own file (kElfHeaderSize of them), whose class, byte order and machine the
// library must share.
ElfVerdict CheckElfFile(const ElfFileReader& read, uint64_t file_size,
                        std::string_view program_header);

// The same check on bytes in memory. head: the file's first bytes (all of
// its headers, as far as the file has them); file_size: the file's whole
// size; program_head: the first bytes of the running program's own file.
ElfVerdict CheckElfImage(std::string_view head, uint64_t file_size, std::string_view program_head);

}  // namespace coffrelis
