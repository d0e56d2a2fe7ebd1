// The stand-in kernel compiler's assembler: one source of the tile assembly dialect (labels,
// sections, data, conditionals over -D names, explicit relocations, and the tile instruction
// words the system itself generates plus `svc N`) into a relocatable ELF32 tile object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qel_standin/elf_writer.hpp"

namespace qel_standin {

// Relocation types the dialect emits on its own; `.reloc` may name any other.
inline constexpr std::uint32_t kRelocByte = 1;
inline constexpr std::uint32_t kRelocHalf = 2;
inline constexpr std::uint32_t kRelocSetziImmediate = 3;  // bits 19:0 of the word
inline constexpr std::uint32_t kRelocWord = 4;
inline constexpr std::uint32_t kRelocQuad = 5;
inline constexpr std::uint32_t kRelocBranchTarget = 8;  // word address in bits 18:0

// The stand-in service word: no word the system generates has top byte 0xF0.
[[nodiscard]] constexpr std::uint32_t svc(std::uint32_t service) { return 0xF0000000u | service; }

struct AssemblerOptions {
  std::string file_name;                       // for messages and the object's file symbol
  std::map<std::string, std::string> defines;  // -DNAME[=VALUE]; a bare name has the value "1"
};

struct AssembledObject {
  ElfObject object;
  std::vector<std::string> defined_globals;  // in order of definition
};

struct AssemblyError {
  std::string file;
  std::size_t line = 0;  // 1-based; 0 when the error concerns the whole file
  std::string text;
  // "kernel.S:12: unknown instruction frob", or "kernel.S: ..." without a line
  [[nodiscard]] std::string message() const;
};

[[nodiscard]] std::expected<AssembledObject, AssemblyError> assemble(
    std::string_view source, const AssemblerOptions& options);

}  // namespace qel_standin
