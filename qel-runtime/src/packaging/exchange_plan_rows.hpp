// The row stage of a tile's exchange plans: each Exchange step's row prepared for storage (cut
// after its return word; in a template region, sender-normalised and grouped into sequences
// across the instances) and placed in the plan area once per distinct content, with the
// per-step lists that the compute-run and template planners read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qel_runtime/error.hpp"
#include "qel_runtime/static_templates.hpp"
#include "tile_exchange_plans.hpp"

namespace qel_runtime {

struct PlacedExchangeRows {
  std::vector<std::uint32_t> addresses;  // per Exchange step
  std::vector<ExchangePlanRow> rows;     // increasing address
  // Per Exchange step: its own stored row, not the padded slot of a dynamic sequence. Only the
  // template planner reads these, so they are left empty when there are no template regions.
  std::vector<std::vector<std::uint32_t>> step_rows;
  // Per Exchange step: present for a template step whose row has a send word.
  std::vector<std::optional<static_codegen::StaticPlanPatch>> patches;
  std::uint32_t end = qel_support::tile_memory::kPlanAreaBase;  // after the last row
};

// `exchange_count` only sizes the lists.
[[nodiscard]] Result<PlacedExchangeRows> place_exchange_rows(
    const qel_compiler::LoweredTileProgram& program,
    std::span<const StaticTemplateRegion> template_regions, std::size_t exchange_count);

}  // namespace qel_runtime
