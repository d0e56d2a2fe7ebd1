// plan_blocked_mlp and its steps: per-layer GEMM plans in their own arena and tensor ranges,
// accumulator forwarding between layers, GELU transitions and the network output placement.
#include "qel_compiler/mlp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include "gemm_layout.hpp"
#include "mlp_detail.hpp"
#include "qel_support/checked.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_compiler {
namespace {

using qel_support::checked_add;
using qel_support::checked_mul;

[[nodiscard]] std::unexpected<CompileError> graph_error(std::string text) {
  return std::unexpected(CompileError::graph(std::move(text)));
}

[[nodiscard]] std::unexpected<CompileError> memory_error(std::string text) {
  return std::unexpected(CompileError::memory(std::move(text)));
}

[[nodiscard]] std::optional<std::uint32_t> block_bytes(const BlockPlacement& block,
                                                       std::uint32_t element_bytes) {
  const auto elements = checked_mul<std::uint32_t>(block.rows, block.columns);
  return elements ? checked_mul(*elements, element_bytes) : std::nullopt;
}

[[nodiscard]] std::string decimal(std::uint64_t value) { return fmt::format_int(value).str(); }

template <typename Fn>
void for_each_command(Schedule& schedule, Fn fn) {
  for (Phase& phase : schedule.phases) {
    if (auto* compute = phase.compute()) {
      for (KernelCommand& command : compute->commands) fn(command);
    }
  }
}

// Network output block i lives on tile i mod tile_count, packed after the last layer's
// resident data; returns the placements or the first failure.
[[nodiscard]] std::expected<std::vector<BlockPlacement>, CompileError> place_network_output(
    const BlockedMlpConfig& config, const std::vector<BlockPlacement>& last_output,
    std::uint32_t arena_start, std::uint64_t tensor_base) {
  std::vector<std::uint32_t> cursors(config.tile_count, arena_start);
  std::vector<BlockPlacement> placed;
  placed.reserve(last_output.size());
  const std::uint32_t element_bytes = config.data_type.element_bytes();
  for (std::uint64_t i = 0; i < last_output.size(); ++i) {
    const BlockPlacement& source = last_output[i];
    const auto tile = qel_support::narrow<std::uint16_t>(i % config.tile_count);
    if (!tile) return graph_error("MLP output tile overflow");
    const auto bytes = block_bytes(source, element_bytes);
    const auto next = bytes ? checked_add(cursors[*tile], *bytes) : std::nullopt;
    if (!next) return memory_error("MLP output address overflow");
    BlockPlacement block = source;
    block.tensor = TensorId{tensor_base + i};
    block.tile = *tile;
    block.address = cursors[*tile];
    cursors[*tile] = *next;
    placed.push_back(block);
  }
  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    if (cursors[tile] > config.data_limit) {
      return memory_error(fmt::format("MLP resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}",
                                      tile, cursors[tile], config.data_limit));
    }
  }
  return placed;
}

// mlp::shift_phases without its failure: false, with the allocation unchanged, when a phase
// would pass 64 bits. The join shifts every allocation of the network (some 700,000) this way.
[[nodiscard]] bool try_shift_phases(Allocation& allocation, std::uint64_t phase_base) {
  std::uint64_t from = allocation.live_from;
  std::uint64_t until = allocation.live_until;
  auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.value);
  std::uint64_t staged = staging != nullptr ? staging->phase : 0;
  const bool overflow =
      (!allocation.is_permanent() && __builtin_add_overflow(from, phase_base, &from)) ||
      (until != kForever && __builtin_add_overflow(until, phase_base, &until)) ||
      (staging != nullptr && __builtin_add_overflow(staged, phase_base, &staged));
  if (overflow) return false;
  allocation.live_from = from;
  allocation.live_until = until;
  if (staging != nullptr) staging->phase = staged;
  return true;
}

}  // namespace

namespace mlp {

std::expected<std::uint32_t, CompileError> resident_end(const BlockedGemmPlan& plan,
                                                        std::uint32_t element_bytes) {
  std::optional<std::uint32_t> end;
  for (const auto* list : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& block : *list) {
      const auto bytes = block_bytes(block, element_bytes);
      const auto block_end = bytes ? checked_add(block.address, *bytes) : std::nullopt;
      if (!block_end) return memory_error("MLP resident range overflow");
      end = std::max(end.value_or(0), *block_end);
    }
  }
  if (!end) return graph_error("empty GEMM plan in MLP");
  return *end;
}

void remap_tensors(BlockedGemmPlan& plan, std::uint64_t base) {
  const auto shift = [base](TensorId& tensor) { tensor.value += base; };
  for (auto* list : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& block : *list) shift(block.tensor);
  }
  remap_tensors(plan.schedule.allocations, base);
  for (Phase& phase : plan.schedule.phases) {
    if (auto* exchange = phase.exchange()) {
      for (Transfer& transfer : exchange->transfers) shift(transfer.tensor);
    }
  }
  for_each_command(plan.schedule, [&](KernelCommand& command) {
    shift(command.output);
    for (TensorId& input : command.inputs) shift(input);
  });
}

void remap_tensors(std::span<Allocation> allocations, std::uint64_t base) {
  for (Allocation& allocation : allocations) {
    allocation.tensor.value += base;
    if (auto* alias = std::get_if<AllocationKind::HomeAlias>(&allocation.kind.value)) {
      alias->source.value += base;
    }
  }
}

std::uint64_t maximum_tensor(const BlockedGemmPlan& plan) {
  return maximum_tensor(plan.schedule.allocations);
}

std::uint64_t maximum_tensor(std::span<const Allocation> allocations) {
  std::uint64_t maximum = 0;
  for (const Allocation& allocation : allocations) {
    maximum = std::max(maximum, allocation.tensor.value);
  }
  return maximum;
}

void annotate_layer(Schedule& schedule, std::uint64_t layer) {
  const std::string layer_text = decimal(layer);
  const std::string label_prefix = fmt::format("MLP layer {}: ", layer);
  std::string label;
  // One new block per command (a layer plan holds tens of thousands), into which the
  // entries that stay are copied as they are.
  for_each_command(schedule, [&](KernelCommand& command) {
    const Metadata::Entry layer_entry{"layer", layer_text};
    if (const auto old_label = command.metadata.find("label")) {
      label.assign(label_prefix).append(*old_label);
      const Metadata::Entry changes[] = {{"label", label}, layer_entry};
      command.metadata.insert_or_assign(changes);
    } else {
      command.metadata.insert_or_assign(std::span(&layer_entry, 1));
    }
  });
}

std::expected<std::vector<BlockPlacement>, CompileError> defer_single_wave_output(
    BlockedGemmPlan& plan) {
  auto deferred = defer_output_phases(plan, plan.schedule.allocations);
  if (!deferred) return std::unexpected(deferred.error());
  std::erase_if(plan.schedule.allocations,
                [&](const Allocation& a) { return deferred->dropped(a); });
  return std::move(deferred->accumulators);
}

std::expected<DeferredOutput, CompileError> defer_output_phases(
    BlockedGemmPlan& plan, std::span<const Allocation> allocations, bool evacuated) {
  Schedule& schedule = plan.schedule;
  const std::size_t dropped_phases = evacuated ? 2 : 0;
  if (plan.output.size() > schedule.tile_count || schedule.phases.size() < dropped_phases + 1) {
    return graph_error("MLP accumulator forwarding requires a single-wave GEMM");
  }
  const std::uint64_t evacuation_phase = schedule.phases.size() - dropped_phases;
  // One command per output block only when the last batch holds a single inner block and no
  // weight expansion runs; the commands then pair with the output blocks by position.
  const auto* last_gemm = schedule.phases[evacuation_phase - 1].compute();
  if (last_gemm == nullptr || last_gemm->commands.size() != plan.output.size()) {
    return graph_error("MLP could not identify the final GEMM accumulator phase");
  }

  // Each command's accumulator is the first Home allocation of its output on its tile. One
  // walk of the allocation list finds them all: the commands sorted by (output, tile) are
  // searched for every Home allocation.
  const std::vector<KernelCommand>& commands = last_gemm->commands;
  const auto location = [](TensorId tensor, std::uint16_t tile) { return std::pair(tensor, tile); };
  std::vector<std::size_t> by_location(commands.size());
  std::iota(by_location.begin(), by_location.end(), std::size_t{0});
  std::ranges::sort(by_location, {},
                    [&](std::size_t i) { return location(commands[i].output, commands[i].tile); });
  std::vector<const Allocation*> homes(commands.size(), nullptr);
  for (const Allocation& a : allocations) {
    if (!std::holds_alternative<AllocationKind::Home>(a.kind.value)) continue;
    const auto [first, last] = std::ranges::equal_range(
        by_location, location(a.tensor, a.tile), {},
        [&](std::size_t i) { return location(commands[i].output, commands[i].tile); });
    for (auto i = first; i != last; ++i) {
      if (homes[*i] == nullptr) homes[*i] = &a;
    }
  }

  std::vector<BlockPlacement> accumulators;
  accumulators.reserve(plan.output.size());
  for (std::size_t i = 0; i < plan.output.size(); ++i) {
    const KernelCommand& command = commands[i];
    if (homes[i] == nullptr) return graph_error("MLP accumulator has no home allocation");
    BlockPlacement block = plan.output[i];
    block.tensor = command.output;
    block.tile = command.tile;
    block.address = homes[i]->address;
    accumulators.push_back(block);
  }

  DeferredOutput out{std::move(accumulators), evacuation_phase, {}};
  out.output_tensors.reserve(plan.output.size());
  for (const BlockPlacement& block : plan.output) out.output_tensors.push_back(block.tensor);
  std::ranges::sort(out.output_tensors);
  const auto repeats = std::ranges::unique(out.output_tensors);
  out.output_tensors.erase(repeats.begin(), repeats.end());
  schedule.phases.erase(schedule.phases.begin() + static_cast<std::ptrdiff_t>(evacuation_phase),
                        schedule.phases.end());
  return out;
}

std::expected<void, CompileError> append_activation_transition(
    std::vector<Phase>& phases, std::vector<Allocation>& allocations,
    const std::vector<BlockPlacement>& source, const std::vector<BlockPlacement>& destination,
    std::uint64_t layer, GemmDataType data_type) {
  if (source.size() != destination.size()) {
    return graph_error("MLP activation block counts differ between layers");
  }
  const std::uint64_t exchange_phase = phases.size();
  const std::uint64_t compute_phase = exchange_phase + 1;
  const bool f32 = std::holds_alternative<GemmDataType::F32>(data_type.value);
  const Text operation = f32 ? Text("gelu_c16_to_a8") : Text("gelu_f16_c16_to_a16");
  const std::string layer_text = decimal(layer);
  const Text role(fmt::format("layer-{}", layer));
  const std::string label = fmt::format("MLP layer {} GeLU", layer);

  std::vector<Transfer> transfers;
  std::vector<Allocation> staging;
  std::vector<KernelCommand> commands;
  commands.reserve(source.size());
  MetadataArena metadata_arena;
  std::unordered_set<std::uint16_t> destination_tiles;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const BlockPlacement& s = source[i];
    const BlockPlacement& d = destination[i];
    if (s.row_start != d.row_start || s.rows != d.rows || s.column_start != d.column_start ||
        s.columns != d.columns) {
      return graph_error("MLP activation block layouts differ between layers");
    }
    // Rows and columns are 16-bit and elements at most 4 bytes, so this fits 64 bits; a
    // block that does not fit one 32-bit size cannot be exchanged.
    const auto bytes = block_bytes(s, data_type.element_bytes());
    if (!bytes) return memory_error("MLP activation block size overflow");
    if (s.tile != d.tile) {
      // Every moved block is received at the start of the staging window.
      if (!destination_tiles.insert(d.tile).second) {
        return graph_error("MLP transition assigns multiple blocks to one destination tile");
      }
      transfers.push_back(Transfer{
          .source_tile = s.tile, .destination_tile = d.tile, .tensor = s.tensor, .bytes = *bytes});
      staging.push_back(Allocation{.tensor = s.tensor,
                                   .tile = d.tile,
                                   // where every tile's exchange staging window starts
                                   .address = qel_support::tile_memory::kExchangeStagingBase,
                                   .size = *bytes,
                                   .live_from = exchange_phase,
                                   .live_until = compute_phase,
                                   .kind = AllocationKind::ExchangeStaging{exchange_phase}});
    }
    // Rows spread over six workers.
    commands.push_back(KernelCommand{.tile = d.tile,
                                     .output = d.tensor,
                                     .inputs = {s.tensor, s.tensor},
                                     .arguments = {s.rows, s.rows / 6u, s.rows % 6u},
                                     .specialization = {.operation = operation,
                                                        .shape = {s.rows, s.columns},
                                                        .worker_count = 6,
                                                        .role = role,
                                                        .alignment = 8},
                                     .metadata = {}});
    const std::string columns = decimal(s.columns);
    const std::string block_column = decimal(s.block_column);
    const std::string block_row = decimal(s.block_row);
    const std::string rows = decimal(s.rows);
    const Metadata::Entry entries[] = {{"columns", columns},
                                       {"label", label},
                                       {"layer", layer_text},
                                       {"output_block_column", block_column},
                                       {"output_block_row", block_row},
                                       {"rows", rows}};
    commands.back().metadata = Metadata(entries, metadata_arena);
  }
  std::ranges::move(staging, std::back_inserter(allocations));
  phases.emplace_back(Phase::Exchange{std::move(transfers)});
  phases.emplace_back(Phase::Compute{OpId{compute_phase}, std::move(commands)});
  return {};
}

std::expected<void, CompileError> shift_phases(Allocation& allocation, std::uint64_t phase_base) {
  if (try_shift_phases(allocation, phase_base)) return {};
  // Which bound overflowed decides the message.
  if ((!allocation.is_permanent() && !checked_add(allocation.live_from, phase_base)) ||
      (allocation.live_until != kForever && !checked_add(allocation.live_until, phase_base))) {
    return graph_error("MLP allocation phase overflow");
  }
  return graph_error("MLP staging phase overflow");
}

std::expected<void, CompileError> append_schedule(std::vector<Phase>& phases,
                                                  std::vector<Allocation>& allocations,
                                                  Schedule& schedule) {
  const std::uint64_t phase_base = phases.size();
  // Shift in place first: the joined lists change only once the whole layer has shifted.
  for (Allocation& allocation : schedule.allocations) {
    if (auto shifted = shift_phases(allocation, phase_base); !shifted) return shifted;
  }
  for (Phase& phase : schedule.phases) {
    if (auto* compute = phase.compute()) {
      const auto op = checked_add(compute->op.value, phase_base);
      if (!op) return graph_error("MLP operation ID overflow");
      compute->op = OpId{*op};
    }
  }
  std::ranges::move(schedule.allocations, std::back_inserter(allocations));
  std::ranges::move(schedule.phases, std::back_inserter(phases));
  schedule.allocations.clear();
  schedule.phases.clear();
  return {};
}

}  // namespace mlp

std::expected<BlockedMlpPlan, CompileError> plan_blocked_mlp(const BlockedMlpConfig& config) {
  if (config.layers == 0) return graph_error("blocked MLP requires at least one layer");
  const std::uint32_t element_bytes = config.data_type.element_bytes();

  // Plan every layer in its own arena range and tensor range. The layers' allocations (some
  // 700,000 in the default network) go into one list, layer after layer, which the join
  // below turns into the schedule's list in place rather than copying every layer's list.
  const auto layer_config = [&config](std::uint32_t data_base) {
    return BlockedGemmConfig{.rows = config.batch,
                             .inner_dimension = config.width,
                             .columns = config.width,
                             .block_dimension = config.block_dimension,
                             .inner_block_dimension = config.inner_block_dimension,
                             .row_block_dimension = config.row_block_dimension,
                             .tile_count = config.tile_count,
                             .data_base = data_base,
                             .data_limit = config.data_limit,
                             .data_type = config.data_type,
                             .retain_profile_metadata = true};
  };
  std::vector<BlockedGemmPlan> layers;
  layers.reserve(config.layers);
  std::vector<Allocation> allocations;
  // Layers share their shape, so the list is sized once, before anything is written: room for
  // every layer and for the network output's homes and transition. Growing it would copy
  // what is there into fresh pages; untouched room costs no memory. A shape that the GEMM
  // planner rejects reserves nothing, and the first layer reports the failure.
  if (const auto layout = gemm_detail::derive_gemm_layout(layer_config(config.data_base))) {
    allocations.reserve(config.layers * gemm_detail::allocation_bound(*layout) +
                        2 * layout->output_block_count);
  }
  std::vector<std::size_t> layer_ends;  // where each layer's allocations end in the list
  layer_ends.reserve(config.layers);
  std::uint32_t data_base = config.data_base;
  std::uint64_t tensor_base = 0;
  for (std::uint16_t layer = 0; layer < config.layers; ++layer) {
    const std::size_t layer_start = allocations.size();
    // Planned with its commands already annotated for the layer (mlp::annotate_layer) and its
    // tensors numbered from the layer's base (mlp::remap_tensors).
    // Every layer but the last forwards its accumulators (mlp::defer_output_phases), so its
    // evacuation is not planned either.
    const bool forwarded = layer + 1 < config.layers;
    auto plan = gemm_detail::plan_blocked_gemm(layer_config(data_base), layer,
                                               std::move(allocations), tensor_base, forwarded);
    if (!plan) return std::unexpected(plan.error());
    allocations = std::move(plan->schedule.allocations);
    plan->schedule.allocations.clear();
    layer_ends.push_back(allocations.size());
    const auto layer_allocations = std::span(allocations).subspan(layer_start);
    // The next layer's tensors follow everything this one numbers, the evacuation that a
    // forwarded layer does not plan included.
    std::uint64_t maximum = mlp::maximum_tensor(layer_allocations);
    if (forwarded) {
      const auto layout = gemm_detail::derive_gemm_layout(layer_config(data_base), tensor_base);
      if (!layout) return std::unexpected(layout.error());
      maximum = std::max(
          maximum, gemm_detail::evacuation_maximum_tensor(*layout, plan->output).value_or(maximum));
    }
    const auto end = mlp::resident_end(*plan, element_bytes);
    if (!end) return std::unexpected(end.error());
    const auto raised = checked_add(*end, std::uint32_t{31});
    if (!raised) return memory_error("MLP data arena alignment overflow");
    data_base = *raised & ~std::uint32_t{31};
    const auto next_base = checked_add(maximum, std::uint64_t{1});
    if (!next_base) return graph_error("MLP tensor ID overflow");
    tensor_base = *next_base;
    layers.push_back(std::move(*plan));
  }

  // The output is placed, and its fit checked, before any transition is built.
  auto network_output = place_network_output(config, layers.back().output, data_base, tensor_base);
  if (!network_output) return std::unexpected(network_output.error());

  BlockedMlpPlan result;
  result.input = layers.front().left;
  result.weights.reserve(layers.size());
  for (const BlockedGemmPlan& plan : layers) result.weights.push_back(plan.right);

  // Join: layer 0, transition, layer 1, ..., last layer, final transition. The joined
  // allocations are written over the list from its start: a layer's kept allocations and the
  // transition before it are never more than what the layer and the ones before it left
  // behind (the forwarded accumulator replaces the output block that a transition stages),
  // so writing never overtakes reading.
  std::vector<Phase>& phases = result.schedule.phases;
  std::size_t phase_total = 2 * layers.size();
  for (const BlockedGemmPlan& plan : layers) phase_total += plan.schedule.phases.size();
  phases.reserve(phase_total);
  std::size_t written = 0;
  std::size_t read = 0;
  std::vector<Allocation> staging;
  std::vector<BlockPlacement> previous_output;
  for (std::uint64_t layer = 0; layer < layers.size(); ++layer) {
    BlockedGemmPlan& plan = layers[layer];
    const bool last = layer + 1 == layers.size();
    std::optional<mlp::DeferredOutput> deferred;
    if (!last) {
      auto output = mlp::defer_output_phases(
          plan, std::span(allocations).subspan(read, layer_ends[layer] - read), false);
      if (!output) return std::unexpected(output.error());
      deferred = std::move(*output);
    }
    if (layer > 0) {
      // The GELU writes this layer's input blocks, permanent homes, before its first phase.
      staging.clear();
      if (auto moved = mlp::append_activation_transition(phases, staging, previous_output,
                                                         plan.left, layer - 1, config.data_type);
          !moved) {
        return std::unexpected(moved.error());
      }
      if (staging.size() > read - written) {
        // Not for the planner's own layers (see above), but kept correct: make room.
        const std::size_t room = staging.size() - (read - written);
        allocations.insert(allocations.begin() + static_cast<std::ptrdiff_t>(read), room,
                           Allocation{});
        read += room;
        for (std::size_t l = layer; l < layers.size(); ++l) layer_ends[l] += room;
      }
      std::ranges::copy(staging, allocations.begin() + static_cast<std::ptrdiff_t>(written));
      written += staging.size();
    }
    // As mlp::append_schedule, with the layer's allocations where they already are.
    const std::uint64_t phase_base = phases.size();
    for (; read < layer_ends[layer]; ++read) {
      Allocation& allocation = allocations[read];
      if (deferred && deferred->dropped(allocation)) continue;
      if (!try_shift_phases(allocation, phase_base)) {
        return std::unexpected(mlp::shift_phases(allocation, phase_base).error());
      }
      if (written != read) allocations[written] = allocation;
      ++written;
    }
    if (auto joined = mlp::append_schedule(phases, allocations, plan.schedule); !joined) {
      return std::unexpected(joined.error());
    }
    previous_output = last ? plan.output : std::move(deferred->accumulators);
  }
  allocations.resize(written);

  for (const BlockPlacement& block : *network_output) {
    // Sized when placed; the product fits 32 bits.
    allocations.push_back(Allocation{.tensor = block.tensor,
                                     .tile = block.tile,
                                     .address = block.address,
                                     .size = *block_bytes(block, element_bytes),
                                     .live_from = 0,
                                     .live_until = kForever,
                                     .kind = AllocationKind::Home{}});
  }
  if (auto moved =
          mlp::append_activation_transition(phases, allocations, previous_output, *network_output,
                                            config.layers - 1u, config.data_type);
      !moved) {
    return std::unexpected(moved.error());
  }

  result.schedule.allocations = std::move(allocations);
  result.schedule.tile_count = config.tile_count;
  result.output = std::move(*network_output);
  return result;
}

}  // namespace qel_compiler
