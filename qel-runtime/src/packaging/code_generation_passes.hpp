// The three control program generation passes around static object placement, and the checks
// that tie them together:
//
//   measure   placeholder symbols, base 0, unplaced plans   → sizes to reserve
//   relocated preliminary image symbols, base 0, placed plans → same sizes, or an error
//   final     final image symbols, the program base          → same sizes, or an error
//
// then no tensor allocation may overlap what was placed for its tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qel_runtime/error.hpp"
#include "qel_runtime/static_codegen_host.hpp"
#include "qel_runtime/static_host_layout.hpp"
#include "qel_runtime/tile_host_plans.hpp"
#include "support_image_links.hpp"
#include "tile_exchange_plans.hpp"
#include "tile_memory_regions.hpp"

namespace qel_compiler {
struct Allocation;
struct LoweredTileProgram;
}  // namespace qel_compiler
namespace qel_exchange {
struct Topology;
}

namespace qel_runtime {

// How many host phases each transfer list holds: weights from phase 0, then inputs, then
// outputs.
struct HostPhaseCounts {
  std::size_t weights = 0;
  std::size_t inputs = 0;
  std::size_t outputs = 0;
};

// What every pass reads. Each pass is handed the tables it must see: the first pass the
// provisional exchange and host plans, the later passes the placed ones.
struct CodeGenerationInputs {
  std::span<const qel_compiler::LoweredTileProgram> programs = {};
  std::span<const TileExchangePlans> exchange_plans = {};  // per program
  // Per program; empty for a graph without host transfers, whose host calls are then empty.
  std::span<const TileHostPlans> host_plans = {};
  HostPhaseCounts host_phases = {};
  std::span<const static_codegen::ProfileCode> profile_code = {};  // empty, or per program
  std::uint32_t invocations = 1;
};

// One tile's host phase calls of each list, as the phases in which the tile takes part: every
// other phase of a list runs the tile's idle plan. `code()` views these lists.
struct TileHostCalls {
  struct List {
    std::size_t count = 0;  // phases in the list
    std::vector<static_codegen::ActiveHostPhaseCall> active;
  };
  std::uint32_t idle_address = 0;
  List weights;
  List inputs;
  List outputs;

  [[nodiscard]] static_codegen::HostCode code() const;
};

[[nodiscard]] TileHostCalls tile_host_calls(const TileHostPlans& plans, HostPhaseCounts phases);

// Program `index`'s control program with the given symbols at `generated_base`.
[[nodiscard]] Result<std::vector<std::uint8_t>> emit_program(
    const CodeGenerationInputs& inputs, std::size_t index,
    const static_codegen::RuntimeSymbols& symbols, std::uint32_t generated_base);

struct FirstPass {
  std::vector<std::string> runtime_symbols;
  std::vector<RetainedSymbols> tile_retained_symbols;  // per program; the preliminary link key
  PreliminaryLinks preliminary;
  std::vector<std::uint32_t> program_sizes;  // per program, bytes
};

// Symbol sets, the preliminary links and each program's size at placeholder addresses.
[[nodiscard]] Result<FirstPass> first_generation_pass(
    const CodeGenerationInputs& inputs, std::span<const std::vector<std::uint8_t>> objects,
    bool templates);

// Every program again with its preliminary image's symbols and the placed plan addresses; each
// must keep its first-pass size.
[[nodiscard]] Result<std::vector<std::vector<std::uint8_t>>> relocated_generation_pass(
    const CodeGenerationInputs& inputs, std::span<const SharedImage> preliminary_images,
    std::span<const std::uint32_t> program_sizes);

// Per program, the free executable regions, in address order, that its final image may use:
// the whole elements left once the tile's allocations, plan area, host runtime, template data
// and program are taken out.
[[nodiscard]] Result<std::vector<std::vector<AddressRange>>> image_regions_for_tiles(
    std::span<const std::vector<AddressRange>> allocation_ranges_by_tile,
    std::span<const qel_compiler::LoweredTileProgram> programs,
    std::span<const TileExchangePlans> exchange_plans,
    std::span<const std::vector<AddressRange>> host_runtime_ranges,
    std::span<const std::vector<AddressRange>> template_record_ranges,
    std::span<const std::uint32_t> program_bases,
    std::span<const std::vector<std::uint8_t>> relocated_programs);

// The INFO event on the longest second-pass program (the last of equals); nothing without
// programs.
void log_largest_generated_program(std::span<const qel_compiler::LoweredTileProgram> programs,
                                   std::span<const TileExchangePlans> exchange_plans,
                                   std::span<const std::vector<AddressRange>> host_runtime_ranges,
                                   std::span<const SharedImage> images,
                                   std::span<const std::vector<std::uint8_t>> relocated_programs);

struct SecondPass {
  std::vector<std::vector<std::uint8_t>> preliminary_generated;  // per program
  std::vector<std::uint32_t> program_bases;                      // per program
  std::vector<std::vector<AddressRange>> image_regions;          // per program
  FinalLinks final_links;  // the image cache and each program's final image
};

// The relocated pass, the program bases, the final image regions, the final links one after the
// other, and the event on the largest program. Placement must be done: the pass reads the
// placed plan addresses.
[[nodiscard]] Result<SecondPass> second_generation_pass_and_final_link(
    const CodeGenerationInputs& inputs, std::span<const std::vector<std::uint8_t>> objects,
    const FirstPass& first, std::span<const std::vector<AddressRange>> allocation_ranges_by_tile,
    std::span<const AddressRange> program_reservations,
    std::span<const std::vector<AddressRange>> host_runtime_ranges,
    std::span<const std::vector<AddressRange>> template_record_ranges);

// Every program at its base with its final image's symbols; each must keep its second-pass
// size.
[[nodiscard]] Result<std::vector<std::vector<std::uint8_t>>> final_generation_pass(
    const CodeGenerationInputs& inputs, std::span<const SharedImage> images,
    std::span<const std::uint32_t> program_bases,
    std::span<const std::vector<std::uint8_t>> relocated_programs);

// No allocation, whatever its lifetime or kind, may overlap its tile's support image segments,
// control program, exchange plan area, host runtime or template data; and no allocation that
// stays live across host phases may overlap the packet slots and command word that every host
// phase overwrites. A conflict names the range the allocation lies on. One task per allocation.
[[nodiscard]] Result<void> check_generated_overlaps(
    std::span<const qel_compiler::Allocation> allocations,
    std::span<const TileExchangePlans> exchange_plans, std::span<const std::uint32_t> program_bases,
    std::span<const std::vector<std::uint8_t>> generated, std::span<const SharedImage> images,
    std::span<const std::vector<AddressRange>> host_runtime_ranges,
    std::span<const std::vector<AddressRange>> template_record_ranges);

}  // namespace qel_runtime
