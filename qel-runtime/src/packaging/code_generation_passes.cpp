// The generation passes, the final image regions, the largest-program event and the overlap
// check. Every per-tile piece runs on the worker pool and reads only shared tables; the links
// between the passes run on the calling thread (support_image_links.cpp).
#include "code_generation_passes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <variant>

#include "qel_compiler/lowered.hpp"
#include "qel_compiler/schedule.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_runtime/address.hpp"
#include "qel_runtime/static_codegen.hpp"
#include "qel_runtime/template_records.hpp"
#include "qel_support/checked.hpp"
#include "qel_support/log.hpp"
#include "qel_support/parallel.hpp"
#include "qel_support/tile_memory_map.hpp"
#include "template_data_placement.hpp"

namespace qel_runtime {
namespace {

namespace memory = qel_support::tile_memory;
using qel_support::checked_add;

// Module name under which this file's info events are logged and checked for being enabled.
constexpr std::string_view kModule = "qel_runtime";

// Fails when a program's size does not fit in 32 bits, which the address arithmetic below
// requires.
Result<std::uint32_t> program_length(std::span<const std::uint8_t> program) {
  auto length = qel_support::narrow<std::uint32_t>(program.size());
  if (!length) return fail(length.error());
  return *length;
}

// Every pass must keep the size of the pass before: the reservations and the final link were
// made for that size.
Result<std::vector<std::vector<std::uint8_t>>> emit_all_keeping_sizes(
    const CodeGenerationInputs& inputs, std::span<const SharedImage> images,
    std::span<const std::uint32_t> bases, std::span<const std::uint64_t> expected_sizes,
    const char* changed_message) {
  // When `bases` is empty, every program is emitted at base 0. Each tile is emitted against the
  // symbols of its own image.
  auto programs = qel_support::parallel_map(inputs.programs.size(), [&](std::size_t i) {
    return emit_program(inputs, i, image_symbols(*images[i]), bases.empty() ? 0 : bases[i]);
  });
  if (!programs) return std::unexpected(programs.error());
  // A single tile whose size differs from its expected size fails the whole pass with the caller's
  // message.
  for (std::size_t i = 0; i < programs->size(); ++i) {
    if ((*programs)[i].size() != expected_sizes[i]) return fail(changed_message);
  }
  return programs;
}

// Adds up the byte lengths of the ranges in 32 bits.
std::uint32_t total_length(std::span<const AddressRange> ranges) {
  std::uint32_t out = 0;
  for (const auto& range : ranges) out += range.length();
  return out;
}

// Bytes from the start of the plan area up to the end of this tile's exchange plans.
std::uint32_t plan_area_bytes(const TileExchangePlans& plans) {
  return plans.end - memory::kPlanAreaBase;
}

// 4 × words: the first record, the shared words and the patch groups of every instance after
// the first that changes anything.
std::uint64_t template_record_bytes(const static_codegen::StaticTemplatePlan& plan) {
  // The first record's length is used as the per-record word count, and the patch groups are
  // derived from it.
  const std::uint64_t words = plan.records.empty() ? 0 : plan.records.front().size();
  const auto groups = static_codegen::template_patch_ranges(words, plan.record_split).groups();
  std::uint64_t patch_words = 0;
  // Starts at instance 1 because the first record is counted whole. The loop stops at whichever of
  // the records or patches runs out first.
  for (std::size_t instance = 1; instance < plan.records.size() && instance < plan.patches.size();
       ++instance) {
    const auto& patch = plan.patches[instance];
    // An instance with an empty patch adds no storage.
    if (patch.empty()) continue;
    for (const auto& group : groups) {
      patch_words += static_codegen::template_patch_storage_words_range(group, patch);
    }
  }
  // Example: a 10-word first record, 2 shared words and 3 patch words give 4 × 15 = 60 bytes.
  return 4 * (words + plan.shared.size() + patch_words);
}

// Where the live-across-host-phases check applies: a tensor's own storage and its views.
bool lives_across_host_phases(const qel_compiler::Allocation& allocation) {
  // Only allocations whose kind has a home address are checked against the host phase scratch
  // area.
  return allocation.kind.has_home_address();
}

}  // namespace

// Phases are numbered weights first, then inputs, then outputs. Example: with 2 weights and 3
// inputs, the inputs start at phase 2 and the outputs at phase 5. Each list's active calls are
// indexed relative to its own start.
TileHostCalls tile_host_calls(const TileHostPlans& plans, HostPhaseCounts phases) {
  const std::size_t inputs_from = phases.weights;
  const std::size_t outputs_from = inputs_from + phases.inputs;
  return {
      .idle_address = plans.idle_address,
      .weights = {phases.weights, active_host_phase_calls(plans, 0, phases.weights)},
      .inputs = {phases.inputs, active_host_phase_calls(plans, inputs_from, phases.inputs)},
      .outputs = {phases.outputs, active_host_phase_calls(plans, outputs_from, phases.outputs)}};
}

static_codegen::HostCode TileHostCalls::code() const {
  using static_codegen::HostPhaseList;
  // Each list has `count` entries, all holding the idle address except the listed active phases.
  return {.weights = HostPhaseList::sparse(weights.count, idle_address, weights.active),
          .inputs = HostPhaseList::sparse(inputs.count, idle_address, inputs.active),
          .outputs = HostPhaseList::sparse(outputs.count, idle_address, outputs.active)};
}

// With no host plans the tile gets default host calls, and with no profile code the profile
// pointer is null.
Result<std::vector<std::uint8_t>> emit_program(const CodeGenerationInputs& inputs,
                                               std::size_t index,
                                               const static_codegen::RuntimeSymbols& symbols,
                                               std::uint32_t generated_base) {
  const auto& program = inputs.programs[index];
  const auto& exchange = inputs.exchange_plans[index];
  const TileHostCalls calls = inputs.host_plans.empty()
                                  ? TileHostCalls{}
                                  : tile_host_calls(inputs.host_plans[index], inputs.host_phases);
  const static_codegen::HostCode host = calls.code();
  const auto* profile = inputs.profile_code.empty() ? nullptr : &inputs.profile_code[index];
  return static_codegen::emit(program, symbols, exchange.addresses, exchange.compute_runs,
                              exchange.templates, host, profile, generated_base,
                              inputs.invocations);
}

// Chooses runtime symbols by whether profiling and templates are on, and works out each tile's
// retained symbols. It then links preliminary images and measures every program by emitting it at
// base 0 with placeholder symbols. The later passes must reproduce exactly these sizes.
Result<FirstPass> first_generation_pass(const CodeGenerationInputs& inputs,
                                        std::span<const std::vector<std::uint8_t>> objects,
                                        bool templates) {
  FirstPass out;
  out.runtime_symbols = runtime_symbols(!inputs.profile_code.empty(), templates);
  auto retained = qel_support::parallel_map(inputs.programs.size(), [&](std::size_t i) {
    return Result<RetainedSymbols>(tile_retained_symbols(
        out.runtime_symbols, inputs.programs[i], !inputs.exchange_plans[i].compute_runs.empty()));
  });
  if (!retained) return std::unexpected(retained.error());
  out.tile_retained_symbols = std::move(*retained);

  auto preliminary = link_preliminary_images(objects, out.tile_retained_symbols);
  if (!preliminary) return std::unexpected(preliminary.error());
  out.preliminary = std::move(*preliminary);

  auto sizes = qel_support::parallel_map(
      inputs.programs.size(), [&](std::size_t i) -> Result<std::uint32_t> {
        // Placeholder symbols let the program's size be measured before any image addresses are
        // known.
        const auto program = emit_program(inputs, i, placeholder_symbols(inputs.programs[i]), 0);
        if (!program) return std::unexpected(program.error());
        return program_length(*program);
      });
  if (!sizes) return std::unexpected(sizes.error());
  out.program_sizes = std::move(*sizes);
  return out;
}

// Re-emits every program against its preliminary image, still at base 0, and requires each size to
// match the first pass.
Result<std::vector<std::vector<std::uint8_t>>> relocated_generation_pass(
    const CodeGenerationInputs& inputs, std::span<const SharedImage> preliminary_images,
    std::span<const std::uint32_t> program_sizes) {
  const std::vector<std::uint64_t> expected(program_sizes.begin(), program_sizes.end());
  return emit_all_keeping_sizes(inputs, preliminary_images, {}, expected,
                                "generated program size changed after static-data relocation");
}

// Reserves, for each tile, its host runtime ranges, its template record ranges and its program's
// span. Allocation ranges are looked up by the program's logical tile, while the other inputs are
// indexed by position.
Result<std::vector<std::vector<AddressRange>>> image_regions_for_tiles(
    std::span<const std::vector<AddressRange>> allocation_ranges_by_tile,
    std::span<const qel_compiler::LoweredTileProgram> programs,
    std::span<const TileExchangePlans> exchange_plans,
    std::span<const std::vector<AddressRange>> host_runtime_ranges,
    std::span<const std::vector<AddressRange>> template_record_ranges,
    std::span<const std::uint32_t> program_bases,
    std::span<const std::vector<std::uint8_t>> relocated_programs) {
  return qel_support::parallel_map(
      programs.size(), [&](std::size_t i) -> Result<std::vector<AddressRange>> {
        const auto size = program_length(relocated_programs[i]);
        if (!size) return std::unexpected(size.error());
        const auto program_end = checked_add(program_bases[i], *size);
        if (!program_end) return fail("generated program address overflow");
        std::vector<AddressRange> reserved = host_runtime_ranges[i];
        reserved.insert(reserved.end(), template_record_ranges[i].begin(),
                        template_record_ranges[i].end());
        reserved.push_back({program_bases[i], *program_end});
        return executable_regions_for_tile(allocation_ranges_by_tile[programs[i].tile],
                                           exchange_plans[i].end, reserved);
      });
}

// Returns early when there are no programs or info logging is off for this module, so the
// breakdown below is only computed when it will be logged.
void log_largest_generated_program(std::span<const qel_compiler::LoweredTileProgram> programs,
                                   std::span<const TileExchangePlans> exchange_plans,
                                   std::span<const std::vector<AddressRange>> host_runtime_ranges,
                                   std::span<const SharedImage> images,
                                   std::span<const std::vector<std::uint8_t>> relocated_programs) {
  if (programs.empty() || !qel_support::log::enabled(qel_support::log::Level::Info, kModule)) {
    return;
  }
  std::size_t largest = 0;
  // The `>=` comparison picks the last tile among programs of equal largest size.
  for (std::size_t i = 0; i < relocated_programs.size(); ++i) {
    if (relocated_programs[i].size() >= relocated_programs[largest].size()) largest = i;
  }
  const auto& program = programs[largest];
  const auto& exchange = exchange_plans[largest];
  const std::uint64_t generated_bytes = relocated_programs[largest].size();
  const std::uint64_t support_image_bytes = images[largest]->bytes.size();
  const std::uint32_t exchange_plan_bytes = plan_area_bytes(exchange);
  const std::uint32_t host_bytes = total_length(host_runtime_ranges[largest]);

  // Without templates the event breaks the program down into step code. With templates, a summary
  // of the templates is logged instead.
  if (exchange.templates.empty()) {
    const auto steps = static_codegen::step_code_size(program, exchange.compute_runs);
    // The host and control share is whatever the step code does not cover. It is clamped at 0 so
    // the unsigned subtraction cannot wrap.
    const std::uint64_t step_bytes = steps.exchange + steps.compute + steps.fused_run;
    QEL_INFO(kModule, "largest generated tile program breakdown", {"logical_tile", program.tile},
             {"generated_bytes", generated_bytes}, {"generated_exchange_bytes", steps.exchange},
             {"generated_compute_bytes", steps.compute},
             {"generated_unrolled_compute_calls", steps.compute_calls},
             {"generated_fused_compute_calls", steps.fused_compute_calls},
             {"generated_compute_argument_words", steps.compute_argument_words},
             {"generated_fused_run_bytes", steps.fused_run},
             {"generated_fused_runs", exchange.compute_runs.size()},
             {"generated_host_and_control_bytes",
              generated_bytes > step_bytes ? generated_bytes - step_bytes : 0},
             {"support_image_bytes", support_image_bytes},
             {"exchange_plan_bytes", exchange_plan_bytes},
             {"host_plan_and_state_bytes", host_bytes});
    return;
  }

  std::vector<std::string> names;
  std::uint64_t instances = 0;
  std::uint64_t record_bytes = 0;
  for (const auto& plan : exchange.templates) {
    names.push_back(plan.name);
    instances += plan.records.size();
    record_bytes += template_record_bytes(plan);
  }
  QEL_INFO(kModule, "largest generated tile program uses static templates",
           {"logical_tile", program.tile}, {"generated_bytes", generated_bytes},
           {"template_names", fmt::format("{}", names)}, {"template_instances", instances},
           {"template_record_bytes", record_bytes}, {"support_image_bytes", support_image_bytes},
           {"exchange_plan_bytes", exchange_plan_bytes}, {"host_plan_and_state_bytes", host_bytes});
}

// The steps run in order: relocate against the preliminary images, take the program bases from the
// reservations, compute the image regions, then run the final link. The log reports the final
// images, with program sizes taken from the relocated pass.
Result<SecondPass> second_generation_pass_and_final_link(
    const CodeGenerationInputs& inputs, std::span<const std::vector<std::uint8_t>> objects,
    const FirstPass& first, std::span<const std::vector<AddressRange>> allocation_ranges_by_tile,
    std::span<const AddressRange> program_reservations,
    std::span<const std::vector<AddressRange>> host_runtime_ranges,
    std::span<const std::vector<AddressRange>> template_record_ranges) {
  SecondPass out;
  auto relocated = relocated_generation_pass(inputs, first.preliminary.images, first.program_sizes);
  if (!relocated) return std::unexpected(relocated.error());
  out.preliminary_generated = std::move(*relocated);

  out.program_bases.reserve(program_reservations.size());
  // A tile's program base is the start of its reservation, and bases keep the reservations' order.
  for (const auto& reservation : program_reservations) {
    out.program_bases.push_back(reservation.start);
  }
  auto regions = image_regions_for_tiles(
      allocation_ranges_by_tile, inputs.programs, inputs.exchange_plans, host_runtime_ranges,
      template_record_ranges, out.program_bases, out.preliminary_generated);
  if (!regions) return std::unexpected(regions.error());
  out.image_regions = std::move(*regions);

  auto links = link_final_images(objects, first.tile_retained_symbols, out.image_regions);
  if (!links) return std::unexpected(links.error());
  out.final_links = std::move(*links);
  log_largest_generated_program(inputs.programs, inputs.exchange_plans, host_runtime_ranges,
                                out.final_links.images, out.preliminary_generated);
  return out;
}

// The final emission uses the real bases and final images. Each program must keep the size it had
// in the relocated pass, which is what the regions and the link were made for.
Result<std::vector<std::vector<std::uint8_t>>> final_generation_pass(
    const CodeGenerationInputs& inputs, std::span<const SharedImage> images,
    std::span<const std::uint32_t> program_bases,
    std::span<const std::vector<std::uint8_t>> relocated_programs) {
  std::vector<std::uint64_t> expected;
  expected.reserve(relocated_programs.size());
  for (const auto& program : relocated_programs) expected.push_back(program.size());
  return emit_all_keeping_sizes(inputs, images, program_bases, expected,
                                "generated program size changed after executable placement");
}

// Checks each allocation in turn against the exchange plan area, the control program, the support
// image segments, the host runtime ranges, the template record ranges and the host phase scratch
// area, and fails on the first overlap found.
Result<void> check_generated_overlaps(
    std::span<const qel_compiler::Allocation> allocations,
    std::span<const TileExchangePlans> exchange_plans, std::span<const std::uint32_t> program_bases,
    std::span<const std::vector<std::uint8_t>> generated, std::span<const SharedImage> images,
    std::span<const std::vector<AddressRange>> host_runtime_ranges,
    std::span<const std::vector<AddressRange>> template_record_ranges) {
  // The scratch area runs from the primary packet slot up to the scratch end.
  constexpr AddressRange kHostPhaseScratch{memory::kPrimaryPacketSlot,
                                           memory::kHostPhaseScratchEnd};
  const auto check = [&](std::size_t a) -> Result<void> {
    const auto& allocation = allocations[a];
    const std::uint16_t t = allocation.tile;
    // Exchange plans are indexed by tile, so a tile beyond them has no layout to check against.
    if (t >= exchange_plans.size()) {
      return fail("allocation tile exceeds schedule tile count");
    }
    const auto end = checked_add(allocation.address, allocation.size);
    if (!end) return fail("allocation address overflow");
    const std::uint32_t runtime_end = exchange_plans[t].end;
    const auto length = program_length(generated[t]);
    if (!length) return std::unexpected(length.error());
    // The program's end is computed from its base and its generated length.
    const auto program_end = checked_add(program_bases[t], *length);
    if (!program_end) return fail("generated tile program address overflow");

    const AddressRange tensor{allocation.address, *end};
    const auto overlaps = [&](AddressRange range) {
      return ranges_overlap(tensor.start, tensor.end, range.start, range.end);
    };
    // The failure names the range the tensor lies on, so that a conflict says what to move; the
    // exchange plan area keeps the name "static runtime", and is looked at first.
    const auto conflict = [&](std::string_view what, std::uint64_t start, std::uint64_t range_end) {
      return fail(fmt::format("{} {:#x}..{:#x} overlaps tensor {} on tile {} at {:#x}..{:#x}", what,
                              start, range_end, allocation.tensor, t, tensor.start, tensor.end));
    };
    if (overlaps({memory::kPlanAreaBase, runtime_end})) {
      return conflict("static runtime", memory::kPlanAreaBase, runtime_end);
    }
    if (overlaps({program_bases[t], *program_end})) {
      return conflict("control program", program_bases[t], *program_end);
    }
    for (const auto& segment : images[t]->segments) {
      // A segment's end may lie past 32 bits; the test is made in 64.
      const std::uint64_t segment_end = std::uint64_t{segment.address} + segment.size;
      if (tensor.start < segment_end && segment.address < tensor.end) {
        return conflict("support image segment", segment.address, segment_end);
      }
    }
    for (const AddressRange& range : host_runtime_ranges[t]) {
      if (overlaps(range)) return conflict("host runtime range", range.start, range.end);
    }
    for (const AddressRange& range : template_record_ranges[t]) {
      if (overlaps(range)) return conflict("template record range", range.start, range.end);
    }
    // Every host phase writes its packet words and command here; what lives on across
    // host phases would be overwritten. Staging areas live only inside their exchange.
    if (lives_across_host_phases(allocation) && tensor.length() != 0 &&
        overlaps(kHostPhaseScratch)) {
      // An empty tensor never fails this check, and neither does an allocation kind without a home
      // address.
      return fail(fmt::format(
          "host phase scratch {:#x}..{:#x} overlaps tensor {} on tile {} at {:#x}..{:#x}",
          kHostPhaseScratch.start, kHostPhaseScratch.end, allocation.tensor, t, tensor.start,
          tensor.end));
    }
    return {};
  };
  // One allocation is too little work to hand to a worker on its own: the pool takes them in
  // chunks, each checked in order, so the first failure is still the lowest allocation's.
  constexpr std::size_t kChunk = 4096;
  // The chunk count is rounded up. Example: 10000 allocations give 3 chunks: 0 to 4095, 4096 to
  // 8191, and 8192 to 9999.
  const std::size_t chunks = (allocations.size() + kChunk - 1) / kChunk;
  auto checked = qel_support::parallel_map(chunks, [&](std::size_t c) -> Result<std::monostate> {
    // The last chunk is cut off at the number of allocations.
    const std::size_t end = std::min(allocations.size(), (c + 1) * kChunk);
    for (std::size_t a = c * kChunk; a < end; ++a) {
      if (auto r = check(a); !r) return std::unexpected(r.error());
    }
    return std::monostate{};
  });
  if (!checked) return std::unexpected(checked.error());
  return {};
}

}  // namespace qel_runtime
