// Placement of static template data: each template's primary and secondary record tables, its
// shared words and every patch group get a tile address, largest object first, first fit at
// 4-byte alignment around everything already placed on the tile; the addresses are written
// back into the template plans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qel_runtime/error.hpp"
#include "qel_runtime/static_templates.hpp"
#include "qel_support/tile_memory_map.hpp"
#include "static_object_placement.hpp"
#include "tile_exchange_plans.hpp"

namespace qel_compiler {
struct LoweredTileProgram;
}

namespace qel_runtime {

// Written for an object of no words: such an object is never read, and no room is reserved.
inline constexpr std::uint32_t kEmptyTemplateObjectAddress = qel_support::tile_memory::kBase;

// One placeable piece of a tile's template data.
struct TemplateDataObject {
  enum class Kind : std::uint8_t {
    RecordPrimary,    // → every entry of record_addresses
    RecordSecondary,  // → every entry of record_secondary_addresses
    Patch,            // → patch_addresses[instance][part]
    Shared,           // → shared_address
  };
  Kind kind = Kind::RecordPrimary;
  std::size_t template_index = 0;
  std::size_t instance = 0;  // Patch: the patch list, 1 and up
  std::size_t part = 0;      // Patch: the slot group, 0 to 3
  std::uint64_t words = 0;
  friend bool operator==(const TemplateDataObject&, const TemplateDataObject&) = default;
};

// Per template in order: primary, secondary and shared, then each patch group of every patch
// list after the first (which always is empty), groups in slot order.
[[nodiscard]] std::vector<TemplateDataObject> template_data_objects(
    std::span<const static_codegen::StaticTemplatePlan> templates);

// Places the tile's template data and writes the addresses into `templates`; returns the ranges
// of the objects that have words, in placement order.
[[nodiscard]] Result<std::vector<AddressRange>> place_template_data(
    const TilePlacementInput& tile, std::span<static_codegen::StaticTemplatePlan> templates,
    std::span<const AddressRange> host_runtime_ranges, AddressRange program_reservation,
    AddressRange support_reservation);

struct PlacedTemplateRecords {
  std::vector<TileExchangePlans> exchange_plans;                  // per tile, templates placed
  std::vector<std::vector<AddressRange>> template_record_ranges;  // per tile
};

// After host runtime placement, one tile after the other: the statistics event, then every
// tile's template data placed. The exchange plans are taken over and come back with their
// template addresses final; the ranges are each tile's `place_template_data` ranges.
[[nodiscard]] Result<PlacedTemplateRecords> place_template_records(
    std::span<const qel_compiler::LoweredTileProgram> programs,
    std::span<const TilePlacementInput> tiles, std::vector<TileExchangePlans> exchange_plans,
    std::span<const std::vector<AddressRange>> host_runtime_ranges,
    const CodeReservations& reservations);

// Size figures of one template's records.
struct TemplateRecordStatistics {
  std::uint64_t record_words = 0;            // shared words and every instance's record
  std::uint64_t adjacent_changed_words = 0;  // differing positions of consecutive records
  std::uint64_t narrow_delta_words = 0;      // of those, value pairs a signed 16-bit delta apart
};

[[nodiscard]] TemplateRecordStatistics template_record_statistics(
    const static_codegen::StaticTemplatePlan& plan);

// The INFO event on the template with the most record words (the last of equals, tiles and
// templates in order); nothing when no tile has a template.
void log_largest_template_record_set(std::span<const qel_compiler::LoweredTileProgram> programs,
                                     std::span<const TileExchangePlans> exchange_plans);

}  // namespace qel_runtime
