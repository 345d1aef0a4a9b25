#include "rules/ElfImage.h"

namespace coffrelis {

namespace {

// The fields of the ELF identification and header used here.
constexpr size_t kIdentClass = 4;  // 1: 32-bit, 2: 64-bit
constexpr size_t kIdentData = 5;   // 1: little-endian, 2: big-endian
constexpr uint8_t kClass64 = 2;
constexpr uint16_t kTypeShared = 3;  // ET_DYN
constexpr uint32_t kSegmentLoad = 1;
constexpr uint32_t kSegmentDynamic = 2;
// PT_NULL to PT_TLS, then the ranges kept for systems and processors
// (PT_GNU_STACK, PT_GNU_RELRO and the like).
constexpr uint32_t kLastGenericSegment = 7;
constexpr uint32_t kFirstSpecificSegment = 0x60000000;
constexpr uint32_t kLastSpecificSegment = 0x7fffffff;

// Reads a little- or big-endian number of size bytes at offset.
uint64_t Number(std::string_view bytes, size_t offset, size_t size, bool little) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<uint8_t>(bytes[offset + (little ? size - 1 - i : i)]);
    value = (value << 8) | byte;
  }
  return value;
}

bool IsElf(std::string_view bytes) {
  return bytes.size() >= 20 && bytes.starts_with(
                                   "\x7f"
                                   "ELF");
}

// The layout of one ELF class: where the header's fields lie.
struct Layout {
  size_t header_size, type, machine, phoff, phentsize, phnum;
  size_t word;  // the size of an address or offset
  size_t ph_size, ph_offset, ph_vaddr, ph_filesz, ph_memsz, ph_align, ph_flags;
};
constexpr Layout kLayout64{64, 16, 18, 32, 54, 56, 8, 56, 8, 16, 32, 40, 48, 4};
constexpr Layout kLayout32{52, 16, 18, 28, 42, 44, 4, 32, 4, 8, 16, 20, 28, 24};
constexpr uint64_t kSegmentWritable = 2;  // PF_W

}  // namespace

ElfVerdict CheckElfFile(const ElfFileReader& read, uint64_t file_size,
                        std::string_view program_header) {
  const std::string header = read(0, kElfHeaderSize);
  if (!IsElf(header)) return ElfVerdict::kNotElf;
  if (!IsElf(program_header) || header[kIdentClass] != program_header[kIdentClass] ||
      header[kIdentData] != program_header[kIdentData]) {
    return ElfVerdict::kOtherArchitecture;
  }
  const bool little = header[kIdentData] == 1;
  const Layout& layout =
      static_cast<uint8_t>(header[kIdentClass]) == kClass64 ? kLayout64 : kLayout32;
  if (header.size() < layout.header_size || program_header.size() < layout.header_size)
    return ElfVerdict::kTruncated;
  if (Number(header, layout.machine, 2, little) !=
      Number(program_header, layout.machine, 2, little))
    return ElfVerdict::kOtherArchitecture;
  if (Number(header, layout.type, 2, little) != kTypeShared) return ElfVerdict::kNotSharedObject;
  const uint64_t phoff = Number(header, layout.phoff, layout.word, little);
  const uint64_t phentsize = Number(header, layout.phentsize, 2, little);
  const uint64_t phnum = Number(header, layout.phnum, 2, little);
  if (phentsize < layout.ph_size || phnum == 0) return ElfVerdict::kTruncated;
  // Sizes below 2^16 each: no overflow in 64 bits.
  const uint64_t table_size = phnum * phentsize;
  if (phoff > file_size || table_size > file_size - phoff) return ElfVerdict::kTruncated;
  if (table_size > kElfProgramHeadersLimit) return ElfVerdict::kDamaged;
  const std::string table = read(phoff, static_cast<size_t>(table_size));
  if (table.size() < table_size) return ElfVerdict::kTruncated;
  // Linkers lay the loadable segments out in the file one after the other,
  // from its first byte (the first one holds the headers), each starting at
  // most one alignment past the end of the one before. A segment missing
  // from that chain (its type changed) leaves a hole that the code would
  // meet unmapped.
  uint64_t loaded_up_to = 0;  // in the file
  uint64_t last_address = 0;
  bool first_load = true;
  for (uint64_t i = 0; i < phnum; ++i) {
    const size_t entry = static_cast<size_t>(i * phentsize);
    const uint64_t type = Number(table, entry, 4, little);
    if (type > kLastGenericSegment &&
        (type < kFirstSpecificSegment || type > kLastSpecificSegment)) {
      return ElfVerdict::kDamaged;
    }
    if (type != kSegmentLoad && type != kSegmentDynamic) continue;
    const uint64_t offset = Number(table, entry + layout.ph_offset, layout.word, little);
    const uint64_t size = Number(table, entry + layout.ph_filesz, layout.word, little);
    if (offset > file_size || size > file_size - offset) return ElfVerdict::kTruncated;
    if (type != kSegmentLoad) continue;
    const uint64_t address = Number(table, entry + layout.ph_vaddr, layout.word, little);
    const uint64_t memory_size = Number(table, entry + layout.ph_memsz, layout.word, little);
    const uint64_t align = Number(table, entry + layout.ph_align, layout.word, little);
    const uint64_t gap_allowed = align > 1 ? align : 1;
    if (first_load ? offset != 0
                   : offset < loaded_up_to || offset - loaded_up_to >= gap_allowed ||
                         address < last_address) {
      return ElfVerdict::kDamaged;
    }
    // Memory beyond the file's bytes is zeroed: linkers leave it only at the
    // end of the writable segment (.bss). Anywhere else it would wipe out
    // code, symbols or relocations.
    const uint64_t flags = Number(table, entry + layout.ph_flags, 4, little);
    if (size > memory_size || (size != memory_size && (flags & kSegmentWritable) == 0)) {
      return ElfVerdict::kDamaged;
    }
    first_load = false;
    loaded_up_to = offset + size;
    last_address = address;
  }
  return first_load ? ElfVerdict::kDamaged : ElfVerdict::kWhole;
}

ElfVerdict CheckElfImage(std::string_view head, uint64_t file_size, std::string_view program_head) {
  const auto read = [head](uint64_t offset, size_t size) {
    if (offset >= head.size()) return std::string();
    return std::string(head.substr(static_cast<size_t>(offset), size));
  };
  return CheckElfFile(read, file_size, program_head);
}

}  // namespace coffrelis
