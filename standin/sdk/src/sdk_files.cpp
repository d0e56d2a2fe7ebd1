// Building the stand-in bootloader executable and configuration image.
#include "qel_standin/sdk_files.hpp"

#include <elf.h>

#include "qel_standin/assembler.hpp"
#include "qel_standin/elf_writer.hpp"
#include "qel_support/bytes.hpp"

namespace qel_standin {

// Assembles the source under a fixed file name with no defines, requires exactly one non-empty
// SHT_PROGBITS section, no relocations and at most kBootloaderMaxBytes of code, then wraps that
// section in an ET_EXEC ELF32 image; assembler and writer errors are passed on as their message
// text.
std::expected<std::vector<std::uint8_t>, std::string> bootloader_elf(std::string_view source) {
  auto assembled = assemble(source, {.file_name = "tile_bootloader_qel2.S", .defines = {}});
  if (!assembled) return std::unexpected(assembled.error().message());
  auto& sections = assembled->object.sections;
  if (sections.size() != 1 || sections[0].type != SHT_PROGBITS || sections[0].bytes.empty()) {
    return std::unexpected(std::string("the bootloader must be one non-empty code section"));
  }
  if (!assembled->object.relocations.empty()) {
    return std::unexpected(std::string("the bootloader cannot have relocations"));
  }
  if (sections[0].bytes.size() > kBootloaderMaxBytes) {
    return std::unexpected(std::string("the bootloader exceeds 4096 bytes"));
  }
  ElfObject executable;
  executable.file_type = ET_EXEC;
  executable.entry = qel_support::tile_memory::kBootloaderBase;
  executable.sections = {sections[0]};
  // Section index 1 is the single copied section, because ELF section numbering keeps 0 for the
  // null header; the one segment loads it at kBootloaderBase, which is also the entry, with a
  // memory size equal to its code size.
  executable.segments = {{.section = 1,
                          .address = qel_support::tile_memory::kBootloaderBase,
                          .memory_size = static_cast<std::uint32_t>(sections[0].bytes.size())}};
  auto bytes = write_elf32(executable);
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::move(*bytes);
}

std::vector<std::uint8_t> configuration_image(std::span<const ConfigWrite> writes) {
  // Layout: an 8-byte magic (seven characters and a zero byte), a little-endian 32-bit write
  // count, then one offset word and one value word per write; three writes give 8 + 4 + 3 * 8 = 36
  // bytes, and an empty span gives 12.
  std::vector<std::uint8_t> out = {'Q', 'E', 'L', 'C', 'F', 'G', '1', 0};
  auto put = [&](std::uint32_t value) { qel_support::append_le(out, value); };
  put(static_cast<std::uint32_t>(writes.size()));
  for (const auto& write : writes) {
    put(write.offset);
    put(write.value);
  }
  return out;
}

std::vector<ConfigWrite> standin_configuration() {
  // Fixed offset/value pairs in this order, meant for configuration_image.
  return {{0x3044, 0x800}, {0x302c, 0}, {0x3030, 0}};
}

}  // namespace qel_standin
