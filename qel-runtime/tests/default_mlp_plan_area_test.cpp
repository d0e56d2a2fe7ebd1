// The exchange plan areas of the end-to-end program's default network against its tile memory:
// every tile's plans stay clear of its allocations and leave room below the executable limit
// for the control program and the support image.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qel_compiler_testing/default_mlp.hpp"
#include "qel_runtime/address.hpp"
#include "qel_runtime/static_codegen.hpp"
#include "qel_runtime/static_runtime.hpp"
#include "qel_support/tile_memory_map.hpp"
#include "tile_exchange_plans.hpp"
#include "tile_memory_regions.hpp"

namespace qel_runtime {
namespace {

namespace memory = qel_support::tile_memory;

// The stand-in runtime and kernels link to well under one element.
constexpr std::uint32_t kSupportImageBytes = memory::kExecutableElement;

// Every routine and every kernel the programs call, at one placeholder address: only the
// program's length matters here.
static_codegen::RuntimeSymbols placeholder_symbols(
    const std::vector<qel_compiler::LoweredTileProgram>& programs) {
  // Kernels used by several compute steps are emplaced once per step, always at the same kBase
  // address.
  static_codegen::RuntimeSymbols out;
  for (const auto name : kRuntimeRoutineSymbols) out.emplace(name, memory::kBase);
  for (const auto& program : programs) {
    for (const auto& step : program.steps) {
      // Only compute steps name a kernel; exchange and any other steps add no symbol.
      if (const auto* compute = step.compute()) {
        out.emplace(kernel_symbol(compute->command->specialization.operation), memory::kBase);
      }
    }
  }
  return out;
}

// For each tile, the plan area runs from kPlanAreaBase to that tile's plans end. The test requires
// that no allocation touches it, and that the generated control program and then the support image
// both find executable space above the plan area. The program must also end by kExecutableEnd.
TEST(DefaultMlpPlanArea, LeavesAllocationsAloneAndRoomForBothCodeReservations) {
  const auto& plan = qel_compiler_testing::default_mlp_plan();
  const auto& programs = qel_compiler_testing::default_mlp_programs();
  ASSERT_TRUE(plan && programs);
  const auto& schedule = plan->schedule;

  std::size_t exchange_count = 0;
  // The exchange count is taken from the first program's steps alone and passed as the one option
  // for building every tile's plans.
  for (const auto& step : programs->front().steps) exchange_count += step.exchange() != nullptr;
  const auto plans =
      build_tile_exchange_plans_for_tiles(*programs, {.exchange_count = exchange_count});
  ASSERT_TRUE(plans) << plans.error().message();
  // Plans are paired with programs by position, so there must be exactly one plan set per program.
  ASSERT_EQ(plans->size(), programs->size());

  // Ranges are grouped by tile number. The vector is sized to the schedule's tile count, so at()
  // throws for an allocation naming a tile beyond it.
  std::vector<std::vector<AddressRange>> allocation_ranges(schedule.tile_count);
  for (const auto& allocation : schedule.allocations) {
    const auto range = allocation_range(allocation);
    ASSERT_TRUE(range) << range.error().message();
    allocation_ranges.at(allocation.tile).push_back(*range);
  }

  const auto symbols = placeholder_symbols(*programs);
  for (std::size_t t = 0; t < programs->size(); ++t) {
    const auto& program = (*programs)[t];
    const auto& tile_plans = (*plans)[t];
    // Plans come by position t, but allocations are looked up by the program's own tile number.
    const auto& allocations = allocation_ranges.at(program.tile);
    SCOPED_TRACE(testing::Message() << "tile " << program.tile);

    for (const auto& range : allocations) {
      ASSERT_FALSE(ranges_overlap(range.start, range.end, memory::kPlanAreaBase, tile_plans.end))
          << std::hex << "allocation 0x" << range.start << "..0x" << range.end
          << " overlaps plan area ending at 0x" << tile_plans.end;
    }

    // The code is emitted only to learn its size: the placeholder symbols all point at kBase, and
    // only code->size() is used afterwards.
    const auto code =
        static_codegen::emit(program, symbols, tile_plans.addresses, tile_plans.compute_runs,
                             tile_plans.templates, {}, nullptr, 0, 1);
    ASSERT_TRUE(code) << code.error().message();
    const auto program_bytes = static_cast<std::uint32_t>(code->size());
    // The last argument is the list of reservations to keep clear of; the program is placed first,
    // so that list is empty here.
    const auto program_base = executable_region_base_for_tile(allocations, program.tile,
                                                              tile_plans.end, program_bytes, {});
    ASSERT_TRUE(program_base) << program_base.error().message();
    // The reservation is rounded up to whole executable elements, so a program of one and a half
    // elements reserves two.
    const AddressRange program_reservation{
        *program_base, *program_base + align_up(program_bytes, memory::kExecutableElement).value()};
    // The support image is placed with the program's reservation excluded, so both must fit
    // together above the plan area.
    const auto support_base = executable_region_base_for_tile(
        allocations, program.tile, tile_plans.end, kSupportImageBytes, {&program_reservation, 1});
    ASSERT_TRUE(support_base) << support_base.error().message();
    ASSERT_GE(*program_base, tile_plans.end);
    ASSERT_LE(program_reservation.end, memory::kExecutableEnd);
  }
}

}  // namespace
}  // namespace qel_runtime
