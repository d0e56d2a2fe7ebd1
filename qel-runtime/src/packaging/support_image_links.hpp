// The support image of a tile: which runtime routines and kernel entries it must keep, the
// placeholder symbol table that sizes control programs before anything is linked, and the two
// link passes, each linking every distinct key once and handing each tile the shared result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qel_elf/link.hpp"
#include "qel_runtime/error.hpp"
#include "qel_runtime/static_codegen_tile_code.hpp"
#include "tile_memory_regions.hpp"

namespace qel_compiler {
struct LoweredTileProgram;
}

namespace qel_runtime {

// Sorted in ascending byte order, each name once.
using RetainedSymbols = std::vector<std::string>;

// A linked support image, immutable once linked: tiles with the same link key share one, and
// whoever patches words works on a copy of its bytes.
using SharedImage = std::shared_ptr<const qel_elf::LinkedImage>;

// The routines every tile keeps: the four that every control program calls, then the two cycle
// sample routines when profiling, then the template patch routine when there are templates.
[[nodiscard]] std::vector<std::string> runtime_symbols(bool profiling, bool templates);

// `runtime` plus the compact-run routine when the tile has compact runs and the kernel entry of
// every Compute step.
[[nodiscard]] RetainedSymbols tile_retained_symbols(std::span<const std::string> runtime,
                                                    const qel_compiler::LoweredTileProgram& program,
                                                    bool has_compact_runs);

// Every runtime routine, retained or not, and every kernel entry the tile calls, all at the
// entry code's address: enough for `emit` to write a program of its final length.
[[nodiscard]] static_codegen::RuntimeSymbols placeholder_symbols(
    const qel_compiler::LoweredTileProgram& program);

// The symbol table that generated code calls into, taken from a linked image.
[[nodiscard]] static_codegen::RuntimeSymbols image_symbols(const qel_elf::LinkedImage& image);

struct PreliminaryLinks {
  std::map<RetainedSymbols, SharedImage> cache;  // one link per distinct retained list
  std::vector<SharedImage> images;               // per tile, its list's image
};

// Links at the entry code's address with no upper bound, only to learn each image's size and
// symbols. Links run one after the other, in tile order.
[[nodiscard]] Result<PreliminaryLinks> link_preliminary_images(
    std::span<const std::vector<std::uint8_t>> objects,
    std::span<const RetainedSymbols> tile_retained);

// The final link key: where the image may go, and what it keeps.
using FinalLinkKey = std::pair<std::vector<AddressRange>, RetainedSymbols>;

struct FinalLinks {
  std::map<FinalLinkKey, SharedImage> cache;  // one link per distinct key
  std::vector<SharedImage> images;            // per tile, its key's image
};

// Links each tile's image into its free executable regions (in address order), based at the
// first one. Links run one after the other, in tile order.
[[nodiscard]] Result<FinalLinks> link_final_images(
    std::span<const std::vector<std::uint8_t>> objects,
    std::span<const RetainedSymbols> tile_retained,
    std::span<const std::vector<AddressRange>> image_regions);

}  // namespace qel_runtime
