// Inspection of tile kernel objects: the checks that make a file a little-endian ELF32 object
// for the Marivane tile processor (machine 248), and the summary of its sections, symbols and
// relocation types. KernelArtifact names the three files of one kernel build.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "qel_elf/error.hpp"

namespace qel_elf {

struct ObjectSummary {
  std::string architecture;           // always "Marivane"
  std::vector<std::string> sections;  // header order, null section and unreadable names left out
  std::vector<std::string> defined_symbols;     // sorted by bytes, duplicates kept
  std::vector<std::string> undefined_symbols;   // sorted by bytes, duplicates kept
  std::vector<std::uint32_t> relocation_types;  // ascending, each once

  friend bool operator==(const ObjectSummary&, const ObjectSummary&) = default;
};

// The files of one kernel build, all inside one kernel cache directory.
struct KernelArtifact {
  std::filesystem::path gp;        // "kernel.gp", the compiler's output
  std::filesystem::path object;    // "kernel.o", the extracted tile object
  std::filesystem::path metadata;  // "kernel.json", the kernel's metadata

  // Reads the whole object file and inspects its bytes.
  [[nodiscard]] std::expected<ObjectSummary, ElfError> inspect() const;

  friend bool operator==(const KernelArtifact&, const KernelArtifact&) = default;
};

[[nodiscard]] std::expected<ObjectSummary, ElfError> inspect_object(
    std::span<const std::uint8_t> bytes);

// The whole file, or Io.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ElfError> read_file(
    const std::filesystem::path& path);

}  // namespace qel_elf
