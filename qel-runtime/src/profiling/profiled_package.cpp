// Profiled packaging: each tile's profile steps and sample storage, found on the worker pool,
// then, in logical tile order, the storage allocations, the sampling code and the
// "runtime-profile" output, which the pipeline packages as an overlay on the caller's graph.
#include "qel_runtime/profiled_package.hpp"

#include <omp.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "packaging_pipeline.hpp"
#include "profile_schedule_index.hpp"
#include "profiled_package_detail.hpp"
#include "qel_compiler/memory.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_support/check.hpp"
#include "qel_support/checked.hpp"
#include "qel_support/parallel.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_runtime {
namespace {

using qel_compiler::Allocation;
using qel_compiler::LoweredTileProgram;
using qel_support::checked_add;
using qel_support::checked_mul;
using qel_support::narrow;

// The only step of every tile of an aggregate profile: all of its steps between two samples.
qel_package::ProfileStep aggregate_step() {
  return {.local_index = 0,
          .phase = 0,
          .epoch = 0,
          .operation = "graph",
          .kind = qel_package::ProfileStepKind::Compute,
          .kernel = "",
          .metadata = {}};
}

// Where the profile area begins in the host result: the graph's host outputs come first.
Result<std::uint64_t> host_output_bytes(std::span<const qel_package::Binding> outputs) {
  std::uint64_t total = 0;
  for (const auto& binding : outputs) {
    const auto size = binding_size(binding);
    if (!size) return std::unexpected(size.error());
    const auto sum = checked_add(total, *size);
    if (!sum) return fail("profile output offset overflow");
    total = *sum;
  }
  return total;
}

// Sample storage takes tensor ids above every tensor of the schedule, one per tile.
Result<std::uint64_t> profile_tensor_base(std::span<const Allocation> allocations) {
  std::uint64_t largest = 0;
  for (const auto& allocation : allocations) largest = std::max(largest, allocation.tensor.value);
  if (allocations.empty()) return 1;
  const auto base = checked_add<std::uint64_t>(largest, 1);
  if (!base) return fail("profile tensor id overflow");
  return *base;
}

// Positions in the allocation list, grouped by tile, so that each tile's search reads only its
// own allocations. Allocations on tiles without a program are left out; packaging's own
// allocation check names them.
class AllocationsByTile {
 public:
  AllocationsByTile(std::span<const Allocation> allocations, std::size_t tiles)
      : allocations_(allocations), offsets_(tiles + 1, 0) {
    for (const auto& allocation : allocations) {
      if (allocation.tile < tiles) ++offsets_[allocation.tile + 1u];
    }
    for (std::size_t t = 0; t < tiles; ++t) offsets_[t + 1] += offsets_[t];
    positions_.resize(offsets_[tiles]);
    std::vector<std::size_t> next(offsets_.begin(), offsets_.end() - 1);
    for (std::size_t i = 0; i < allocations.size(); ++i) {
      const std::uint16_t tile = allocations[i].tile;
      if (tile < tiles) positions_[next[tile]++] = i;
    }
  }

  // The tile's allocations in list order.
  [[nodiscard]] std::vector<Allocation> of(std::uint16_t tile) const {
    std::vector<Allocation> out;
    out.reserve(offsets_[tile + 1u] - offsets_[tile]);
    for (std::size_t p = offsets_[tile]; p < offsets_[tile + 1u]; ++p) {
      out.push_back(allocations_[positions_[p]]);
    }
    return out;
  }

 private:
  std::span<const Allocation> allocations_;
  std::vector<std::size_t> offsets_;
  std::vector<std::size_t> positions_;
};

// Bytes of a tile's sample storage: a start and an end word in aggregate mode, else one word
// before the first step and one ending each step.
Result<std::uint32_t> sample_storage_bytes(std::size_t steps, bool aggregate) {
  const auto count = aggregate ? std::optional<std::size_t>(1) : checked_add<std::size_t>(steps, 1);
  if (!count) return fail("profile sample count overflow");
  const auto bytes = checked_mul<std::size_t>(*count, aggregate ? 8 : 4);
  if (!bytes) return fail("profile size overflow");
  const auto size = narrow<std::uint32_t>(*bytes);
  if (!size) return fail(size.error());
  if (*size == 0) return fail("profile contains no sample storage");
  return *size;
}

// Gives steps with equal metadata one shared list: the default network's steps hold thirteen
// million entries, many of them in lists that repeat from phase to phase and tile to tile.
// Texts are interned, so entries compare and hash by address. Tiles are profiled at once on the
// worker pool and each worker keeps a table of its own, without locks: a list may then have one
// copy per worker instead of one in all, which only costs memory; which equal list a step ends
// up sharing does not matter.
class MetadataInterner {
 public:
  MetadataInterner() : tables_(static_cast<std::size_t>(std::max(1, omp_get_max_threads()))) {}

  // Called on a worker of the pool, or outside any parallel region.
  void intern(qel_package::ProfileMetadataList& list) {
    if (list.empty()) return;
    auto& known = tables_.at(static_cast<std::size_t>(omp_get_thread_num())).lists;
    list = *known.insert(list).first;
  }

 private:
  // Every address is mixed in whole: texts lie at evenly spaced addresses, and a sum of
  // multiples of them gave lists that differ in two numbers one hash.
  struct Hash {
    static std::uint64_t mix(std::uint64_t hash, const void* text) {
      hash ^= reinterpret_cast<std::uintptr_t>(text);
      hash *= 0xff51afd7ed558ccdULL;
      return hash ^ (hash >> 32);
    }
    std::size_t operator()(const qel_package::ProfileMetadataList& list) const {
      std::uint64_t hash = list.size();
      for (const auto& entry : list) {
        hash = mix(hash, &entry.name.str());
        hash = mix(hash, &entry.value.str());
      }
      return hash;
    }
  };
  // A cache line each, so that workers adding lists do not slow each other down.
  struct alignas(64) Table {
    std::unordered_set<qel_package::ProfileMetadataList, Hash> lists;
  };

  std::vector<Table> tables_;
};

struct TileSamples {
  TileProfileSteps profile;
  std::uint32_t size = 0;
  std::uint32_t address = 0;
  std::uint32_t physical = 0;
  qel_compiler::TensorId tensor;  // of the storage allocation
};

// What a tile's samples measure, and where the tile keeps them. Reads only shared inputs, so
// tiles can run at once.
Result<TileSamples> tile_samples(const ExecutableGraph& graph, const LoweredTileProgram& program,
                                 const ProfileSelection& selection,
                                 const ProfileScheduleIndex& index,
                                 const AllocationsByTile& allocations,
                                 const qel_exchange::Topology& topology, std::uint64_t tensor_base,
                                 MetadataInterner& interner) {
  TileSamples out;
  if (const auto* regions = std::get_if<ProfileSelection::Regions>(&selection.value)) {
    auto profile = region_profile_steps(graph.schedule, program, regions->regions);
    if (!profile) return std::unexpected(profile.error());
    out.profile = std::move(*profile);
  } else {
    const auto& by = std::get<ProfileSelection::Granularity>(selection.value);
    out.profile = profile_steps(index, program, by.granularity);
    if (by.regions) {
      if (auto r = annotate_semantic_regions(out.profile.steps, *by.regions); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  const bool aggregate = selection.aggregate();
  // After the labelling: the aggregate step belongs to no region.
  if (aggregate) out.profile.steps.push_back(aggregate_step());
  // Sync and idle steps repeat their lists from tile to tile. Exchange and compute steps carry
  // the tile's own block coordinates and byte counts: on the default network nearly every one of
  // their lists is unlike any other, and looking them up cost more time than it saved memory.
  for (auto& step : out.profile.steps) {
    if (step.kind == qel_package::ProfileStepKind::Synchronization ||
        step.kind == qel_package::ProfileStepKind::Idle) {
      interner.intern(step.metadata);
    }
  }

  auto size = sample_storage_bytes(out.profile.steps.size(), aggregate);
  if (!size) return std::unexpected(size.error());
  out.size = *size;
  // Earlier tiles' storage lies on other tiles, so the tile's own allocations are all that the
  // search needs to see.
  namespace memory = qel_support::tile_memory;
  auto address = qel_compiler::find_free_region(allocations.of(program.tile), program.tile,
                                                out.size, 0, qel_compiler::kForever,
                                                {.base = memory::kProfileStorageBase,
                                                 .limit = memory::kEnd,
                                                 .alignment = 8,
                                                 .placement = qel_compiler::MemoryPlacement::High});
  if (!address) return std::unexpected(address.error());
  out.address = *address;
  auto physical = topology.physical(program.tile);
  if (!physical) return std::unexpected(physical.error());
  out.physical = *physical;
  const auto tensor = checked_add<std::uint64_t>(tensor_base, program.tile);
  if (!tensor) return fail("profile tensor id overflow");
  out.tensor = qel_compiler::TensorId{*tensor};

  if (!aggregate) {
    std::size_t flags = 0;
    for (const auto& b : out.profile.boundaries) flags += std::size_t{b.after_sync} + b.after_step;
    QEL_CHECK(flags == out.profile.steps.size(),
              "profile boundary flags differ from the tile's profile steps", program.tile, flags,
              out.profile.steps.size());
  }
  return out;
}

}  // namespace

Result<ProfiledPackage> package_graph_profiled_with(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    ProfileGranularity granularity) {
  return package_graph_with_profile(graph, objects, granularity);
}

Result<ProfiledPackage> package_graph_with_profile(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    ProfileGranularity granularity) {
  return package_graph_with_profile_options(
      graph, objects, ProfileSelection::Granularity{granularity, std::nullopt}, {}, 1);
}

Result<ProfileOverlay> make_profile_overlay(const ExecutableGraph& graph,
                                            const ProfileSelection& selection) {
  const auto topology = qel_exchange::Topology::k730();
  auto programs = graph.schedule.lower_tile_programs(topology);
  if (!programs) return std::unexpected(programs.error());
  const auto output_offset = host_output_bytes(graph.host_outputs);
  if (!output_offset) return std::unexpected(output_offset.error());
  const auto tensor_base = profile_tensor_base(graph.schedule.allocations);
  if (!tensor_base) return std::unexpected(tensor_base.error());

  const bool aggregate = selection.aggregate();
  const ProfileScheduleIndex index(graph.schedule);
  const AllocationsByTile allocations(graph.schedule.allocations, graph.schedule.tile_count);
  MetadataInterner interner;
  auto samples = qel_support::parallel_map(programs->size(), [&](std::size_t i) {
    return tile_samples(graph, (*programs)[i], selection, index, allocations, topology,
                        *tensor_base, interner);
  });
  if (!samples) return std::unexpected(samples.error());

  // From here on, in logical tile order: each tile's samples follow the previous tile's in the
  // profile area.
  ProfileOverlay out;
  std::vector<qel_package::RegionSlice> slices;
  out.allocations.reserve(programs->size());
  out.profile_code.reserve(programs->size());
  slices.reserve(programs->size());
  out.layout.tiles.reserve(programs->size());
  std::uint64_t file_offset = 0;
  for (std::size_t i = 0; i < programs->size(); ++i) {
    const std::uint16_t tile = (*programs)[i].tile;
    TileSamples& sampled = (*samples)[i];
    // Permanent, so that packaging's placement and overlap checks keep clear of it.
    out.allocations.push_back({.tensor = sampled.tensor,
                               .tile = tile,
                               .address = sampled.address,
                               .size = sampled.size,
                               .live_from = 0,
                               .live_until = qel_compiler::kForever,
                               .kind = qel_compiler::AllocationKind::Home{}});

    static_codegen::ProfileCode code{.initial = sampled.address,
                                     .after_sync = {},
                                     .after_step = {},
                                     .aggregate_end = std::nullopt};
    for (const auto& boundary : sampled.profile.boundaries) {
      code.after_sync.push_back(boundary.after_sync);
      code.after_step.push_back(boundary.after_step);
    }
    if (aggregate) code.aggregate_end = sampled.address + 4;
    out.profile_code.push_back(std::move(code));

    slices.push_back({.tile = sampled.physical,
                      .tile_address = sampled.address,
                      .file_offset = file_offset,
                      .size = sampled.size});
    const auto offset = narrow<std::size_t>(file_offset);
    if (!offset) return fail(offset.error());
    out.layout.tiles.push_back({.physical_tile = sampled.physical,
                                .file_offset = *offset,
                                .steps = std::move(sampled.profile.steps),
                                .boundary_samples = !aggregate});
    file_offset += sampled.size;
  }
  const auto words = narrow<std::uint32_t>(file_offset / 4);
  if (!words) return fail(words.error());
  out.host_outputs.push_back({.name = kRuntimeProfileBinding,
                              .dtype = "u32",
                              .shape = {*words},
                              .slices = std::move(slices)});
  const auto offset = narrow<std::size_t>(*output_offset);
  if (!offset) return fail(offset.error());
  out.layout.output_offset = *offset;
  out.programs = std::move(*programs);
  return out;
}

Result<ProfiledPackage> package_graph_with_profile_options(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    const ProfileSelection& selection, std::span<const StaticTemplateRegion> templates,
    std::uint32_t invocations) {
  auto profiled = make_profile_overlay(graph, selection);
  if (!profiled) return std::unexpected(profiled.error());
  // With profile code the pipeline plans no fused exchange/compute runs: every lowered step is
  // emitted, and sampled, on its own.
  auto application = PackagingPipeline(graph, objects,
                                       {.profile_code = profiled->profile_code,
                                        .lowered_programs = std::move(profiled->programs),
                                        .template_regions = templates,
                                        .invocations = invocations},
                                       profiled->overlay())
                         .run();
  if (!application) return std::unexpected(application.error());
  return ProfiledPackage{.application = std::move(*application),
                         .layout = std::move(profiled->layout)};
}

}  // namespace qel_runtime
