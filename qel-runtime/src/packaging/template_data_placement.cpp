// Template data placement and the template record statistics. One record table per template
// serves every instance (patches move it from one instance to the next), so each record half
// is placed once and its address written into every instance's entry.
#include "template_data_placement.hpp"

#include <algorithm>
#include <string>

#include "qel_compiler/lowered.hpp"
#include "qel_runtime/template_records.hpp"
#include "qel_support/check.hpp"
#include "qel_support/checked.hpp"
#include "qel_support/log.hpp"

namespace qel_runtime {
namespace {

using static_codegen::StaticTemplatePlan;
using Kind = TemplateDataObject::Kind;

// Objects are sized in 4-byte words, so this alignment keeps each object word-aligned.
constexpr std::uint32_t kTemplateDataAlignment = 4;

std::uint64_t record_length(const StaticTemplatePlan& plan) {
  // The first instance's record sets the length used for the split and the patch groups. A
  // template with no records counts as length 0.
  return plan.records.empty() ? 0 : plan.records.front().size();
}

void write_address(StaticTemplatePlan& plan, const TemplateDataObject& object,
                   std::uint32_t address) {
  // Both record halves write one address into every instance's entry, because a single table
  // serves all instances. A Patch object first checks its instance index against the patch address
  // list and then writes only its own part.
  switch (object.kind) {
    case Kind::RecordPrimary:
      std::ranges::fill(plan.record_addresses, address);
      return;
    case Kind::RecordSecondary:
      std::ranges::fill(plan.record_secondary_addresses, address);
      return;
    case Kind::Patch:
      QEL_CHECK(object.instance < plan.patch_addresses.size(),
                "template patch list without patch addresses", object.instance,
                plan.patch_addresses.size());
      plan.patch_addresses[object.instance][object.part] = address;
      return;
    case Kind::Shared:
      plan.shared_address = address;
      return;
  }
}

}  // namespace

std::vector<TemplateDataObject> template_data_objects(
    std::span<const StaticTemplatePlan> templates) {
  std::vector<TemplateDataObject> out;
  for (std::size_t t = 0; t < templates.size(); ++t) {
    const auto& plan = templates[t];
    const std::uint64_t length = record_length(plan);
    const std::uint64_t split = plan.record_split;
    out.push_back({.kind = Kind::RecordPrimary, .template_index = t, .words = split});
    // The secondary half is whatever lies past the split, clamped at zero. For example, length 10
    // with split 4 gives 4 primary and 6 secondary words, while split 12 gives 0 secondary words,
    // and that half is never placed.
    out.push_back({.kind = Kind::RecordSecondary,
                   .template_index = t,
                   .words = length > split ? length - split : 0});
    out.push_back({.kind = Kind::Shared, .template_index = t, .words = plan.shared.size()});
    const auto groups = static_codegen::template_patch_ranges(length, split).groups();
    // The loop starts at instance 1, so patch list 0 produces no object. Every later list produces
    // one object per slot group, in group order.
    for (std::size_t instance = 1; instance < plan.patches.size(); ++instance) {
      for (std::size_t part = 0; part < groups.size(); ++part) {
        out.push_back({.kind = Kind::Patch,
                       .template_index = t,
                       .instance = instance,
                       .part = part,
                       .words = static_codegen::template_patch_storage_words_range(
                           groups[part], plan.patches[instance])});
      }
    }
  }
  return out;
}

Result<std::vector<AddressRange>> place_template_data(
    const TilePlacementInput& tile, std::span<StaticTemplatePlan> templates,
    std::span<const AddressRange> host_runtime_ranges, AddressRange program_reservation,
    AddressRange support_reservation) {
  auto objects = template_data_objects(templates);
  // Stable, so that objects of equal size keep their construction order and packages are
  // reproducible.
  std::ranges::stable_sort(objects, std::ranges::greater{}, &TemplateDataObject::words);

  std::vector<AddressRange> placed;
  std::vector<AddressRange> reserved;
  for (const auto& object : objects) {
    // Words must fit 32 bits and then multiply by 4 without overflow. For example, 0x40000000
    // words overflows and fails.
    const auto words = qel_support::narrow<std::uint32_t>(object.words);
    if (!words) return fail(words.error());
    const auto size = qel_support::checked_mul<std::uint32_t>(*words, 4);
    if (!size) return fail("static template record size overflow");
    auto& plan = templates[object.template_index];
    // An empty object gets the fixed empty address and no range, so it never enters `placed` or
    // the returned list.
    if (*size == 0) {
      write_address(plan, object, kEmptyTemplateObjectAddress);
      continue;
    }

    // `reserved` is rebuilt for each object from the host runtime ranges, every object placed so
    // far and both code reservations. Each new object therefore avoids all of them.
    reserved.assign(host_runtime_ranges.begin(), host_runtime_ranges.end());
    reserved.insert(reserved.end(), placed.begin(), placed.end());
    reserved.push_back(program_reservation);
    reserved.push_back(support_reservation);
    auto address = data_region_base_for_tile(tile.allocation_ranges, tile.tile, tile.runtime_end,
                                             *size, kTemplateDataAlignment, reserved);
    if (!address) return std::unexpected(address.error());
    // The address is written into the plan only after its end is known to fit. An object that
    // fails leaves its own entries unwritten, while objects placed before it keep their addresses.
    const auto end = qel_support::checked_add(*address, *size);
    if (!end) return fail("static template record address overflow");
    write_address(plan, object, *address);
    placed.push_back({*address, *end});
  }
  return placed;
}

Result<PlacedTemplateRecords> place_template_records(
    std::span<const qel_compiler::LoweredTileProgram> programs,
    std::span<const TilePlacementInput> tiles, std::vector<TileExchangePlans> exchange_plans,
    std::span<const std::vector<AddressRange>> host_runtime_ranges,
    const CodeReservations& reservations) {
  // The statistics event is logged before any placement, so it appears even when a tile later
  // fails. `tiles`, `exchange_plans`, `host_runtime_ranges` and both reservation lists are indexed
  // per tile and must have at least `tiles.size()` entries.
  log_largest_template_record_set(programs, exchange_plans);
  PlacedTemplateRecords out;
  out.template_record_ranges.reserve(tiles.size());
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    auto ranges = place_template_data(tiles[i], exchange_plans[i].templates, host_runtime_ranges[i],
                                      reservations.programs[i], reservations.supports[i]);
    if (!ranges) return std::unexpected(ranges.error());
    out.template_record_ranges.push_back(std::move(*ranges));
  }
  // The plans are moved out only after every tile is placed. On failure the caller gets only the
  // error.
  out.exchange_plans = std::move(exchange_plans);
  return out;
}

TemplateRecordStatistics template_record_statistics(const StaticTemplatePlan& plan) {
  TemplateRecordStatistics out;
  out.record_words = plan.shared.size();
  for (const auto& record : plan.records) out.record_words += record.size();
  // Consecutive records are compared only up to the shorter one's length. For example, [5, 7]
  // followed by [5, 9] counts one changed word with delta 2, which is narrow. If either value is
  // absent, the word counts as changed but not as narrow. The 64-bit subtraction keeps two 32-bit
  // values from overflowing.
  for (std::size_t k = 0; k + 1 < plan.records.size(); ++k) {
    const auto& earlier = plan.records[k];
    const auto& later = plan.records[k + 1];
    const std::size_t common = std::min(earlier.size(), later.size());
    for (std::size_t slot = 0; slot < common; ++slot) {
      if (earlier[slot] == later[slot]) continue;
      ++out.adjacent_changed_words;
      const auto* before = earlier[slot].value();
      const auto* after = later[slot].value();
      if (before == nullptr || after == nullptr) continue;
      const std::int64_t delta = std::int64_t{*after} - std::int64_t{*before};
      if (delta >= -32768 && delta <= 32767) ++out.narrow_delta_words;
    }
  }
  return out;
}

void log_largest_template_record_set(std::span<const qel_compiler::LoweredTileProgram> programs,
                                     std::span<const TileExchangePlans> exchange_plans) {
  const StaticTemplatePlan* largest = nullptr;
  std::uint16_t largest_tile = 0;
  TemplateRecordStatistics largest_statistics;
  for (std::size_t i = 0; i < exchange_plans.size(); ++i) {
    for (const auto& plan : exchange_plans[i].templates) {
      const auto statistics = template_record_statistics(plan);
      // Because the test is `>=`, a later template with equal words replaces the earlier one.
      // `programs` must run parallel to `exchange_plans` for the tile number. The stored pointer
      // stays valid because the span outlives the loop.
      if (largest == nullptr || statistics.record_words >= largest_statistics.record_words) {
        largest = &plan;
        largest_tile = programs[i].tile;
        largest_statistics = statistics;
      }
    }
  }
  if (largest == nullptr) return;
  QEL_INFO("qel_runtime", "largest static template record set", {"logical_tile", largest_tile},
           {"template", largest->name}, {"instances", largest->records.size()},
           {"record_words", largest_statistics.record_words},
           {"adjacent_changed_words", largest_statistics.adjacent_changed_words},
           {"narrow_delta_words", largest_statistics.narrow_delta_words});
}

}  // namespace qel_runtime
