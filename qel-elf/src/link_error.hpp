// The unexpected ElfError::Link that every stage of the linker and the relocation rules return.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "qel_elf/error.hpp"

namespace qel_elf {

inline std::unexpected<ElfError> link_error(std::string text) {
  return std::unexpected(ElfError::link(std::move(text)));
}

}  // namespace qel_elf
