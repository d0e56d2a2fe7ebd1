// The phase schedule of the blocked GEMM: per wave, one exchange and one compute phase per
// inner batch, then the evacuation of the accumulators and the copy into the output blocks.
// Lowering, validation, packaging and profiles address phases, transfers, commands and
// allocations by position, so everything is appended in a fixed order.
#include "gemm_layout.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel_support/check.hpp"
#include "qel_support/checked.hpp"
#include "qel_support/prefault.hpp"

namespace qel_compiler::gemm_detail {
namespace {

// One block computed in the current wave: its output block and the tile that computes it.
struct WaveBlock {
  // Position of the block in plan_.output; it also numbers the block's accumulator, expansion
  // scratch and evacuated chunk tensors, so it stays unique across waves.
  std::uint64_t index = 0;  // output index
  // The block's offset within its wave, so every wave computes on tiles 0 to its block count minus
  // one.
  std::uint16_t tile = 0;
  // Points into plan_.output, which is not resized while the waves are planned.
  const BlockPlacement* output = nullptr;
};

// What the GEMM steps of one output block share, formatted once for all its inner blocks: the
// label up to the inner block's number (with the layer's prefix) and the block's own values.
struct BlockTexts {
  // For example "MLP layer 2: GEMM block (1, 3) inner block ", with the row before the column; the
  // inner block's number is appended per step.
  std::string label_head;
  // These five values fill the metadata keys that follow the label, in the order that gemm_keys_
  // lists them.
  std::string block_column;
  std::string block_row;
  std::string bytes;
  std::string row_start;
  std::string rows;
};

// One slice of an accumulator moved by the evacuation exchange, kept so that the copy phase,
// appended after that exchange, can build one command per slice.
struct EvacuatedChunk {
  // Points into the wave's block list, which outlives the copy commands built from the chunk.
  const WaveBlock* block = nullptr;
  TensorId tensor{};
  // Rows counted from the output block's first row, not from the whole output.
  std::uint16_t row_offset = 0;
  std::uint16_t rows = 0;
  // rows times block_dimension times output_bytes.
  std::uint32_t bytes = 0;
};

// Formats without a format string; used for every metadata value.
[[nodiscard]] std::string decimal(std::uint64_t value) { return fmt::format_int(value).str(); }

// The characters of a formatted number, valid while it lives.
[[nodiscard]] std::string_view digits(const fmt::format_int& number) {
  // The view points into the format_int's own buffer, so compute_batch keeps each format_int alive
  // while its views are in use.
  return {number.data(), number.size()};
}

// The most rows of an output block that one evacuation transfer carries.
[[nodiscard]] std::optional<std::uint16_t> evacuation_row_limit(const GemmLayout& l) {
  // Truncating division; for example, a block_dimension of 64 and 4 output bytes give 256-byte
  // rows and 16592 / 256 = 64 rows per transfer. A row larger than 16592 bytes gives 0.
  const auto limit = qel_support::narrow<std::uint16_t>(
      kMaxTransferBytes / (std::uint32_t{l.config.block_dimension} * l.output_bytes));
  // plan_all turns a failed narrowing into a graph error before any wave is planned.
  if (!limit) return std::nullopt;
  return *limit;
}

// The evacuated chunks of an output block of `rows` rows: each carries up to `row_limit`.
[[nodiscard]] std::uint64_t evacuated_chunks(std::uint16_t rows, std::uint16_t row_limit) {
  // Ceiling division: 100 rows with a limit of 64 give (100 + 63) / 64 = 2 chunks, and 0 rows give
  // 0. The limit must not be 0.
  return (std::uint64_t{rows} + row_limit - 1) / row_limit;
}

// Appends the phases of every wave to the plan's schedule, reading the left, right and output
// placements already stored in the plan. It reads the layout by reference, so the layout must
// outlive the planner.
class WavePlanner {
 public:
  // `forwarded`: the single wave's output stays in its accumulators.
  WavePlanner(const GemmLayout& layout, BlockedGemmPlan& plan,
              std::optional<std::uint64_t> mlp_layer, bool forwarded)
      : l_(layout),
        plan_(plan),
        schedule_(plan.schedule),
        forwarded_(forwarded),
        annotated_(mlp_layer.has_value()),
        expansion_keys_(command_keys({"bytes", "inner_block"}, {"wave"})),
        gemm_keys_(command_keys({"block_dimension", "inner_block", "inner_block_dimension"},
                                {"output_block_column", "output_block_row", "output_bytes",
                                 "row_start", "rows", "wave"})),
        copy_keys_(command_keys(
            {"bytes"}, {"output_block_column", "output_block_row", "row_start", "rows", "wave"})) {
    // Without a product scale, gemm_arguments_ stays empty and every GEMM step gets no arguments.
    if (const auto scale = l_.config.data_type.product_scale()) {
      // The kernel takes the scale as a six-bit two's-complement field.
      gemm_arguments_.push_back(static_cast<std::uint32_t>(*scale) & 0x3f);
    }
    // All four kernel operation texts are made once here, so each GEMM step only picks one by
    // index.
    for (const bool initialize : {false, true}) {
      for (const bool small_rows : {false, true}) {
        gemm_operations_[initialize ? 1 : 0][small_rows ? 1 : 0] =
            Text::constant(l_.config.data_type.kernel_operation(initialize, small_rows));
      }
    }
    // Formatted once, because every GEMM step's metadata carries both dimensions.
    block_dimension_text_ = decimal(l_.config.block_dimension);
    inner_block_dimension_text_ = decimal(l_.config.inner_block_dimension);
    // Without a layer, the prefix and layer text stay empty, so labels carry no prefix and
    // unlabelled() returns empty metadata.
    if (mlp_layer) {
      layer_text_ = decimal(*mlp_layer);
      label_prefix_ = fmt::format("MLP layer {}: ", *mlp_layer);
    }
  }

  // Splits the output blocks into waves of tile_count blocks. For example, 10 blocks on 4 tiles
  // give waves of 4, 4 and 2 blocks, on tiles 0–3, 0–3 and 0–1.
  [[nodiscard]] std::expected<void, CompileError> plan_all() {
    // Checked before anything is appended, so this failure leaves the schedule unchanged.
    const auto row_limit = evacuation_row_limit(l_);
    if (!row_limit) {
      return std::unexpected(CompileError::graph("GEMM evacuation row limit overflow"));
    }
    max_transfer_rows_ = *row_limit;
    const std::uint64_t tile_count = l_.config.tile_count;
    // Sized up front (the MLP planner has sized it for every layer already), so that the list
    // is not copied as it grows.
    const std::uint64_t resident = l_.left_count + l_.right_count + l_.output_block_count;
    // The reserve is counted from the list's current size, which may already hold earlier layers'
    // allocations. The resident homes are already appended by place_gemm_blocks, so they are taken
    // out of the bound.
    schedule_.allocations.reserve(schedule_.allocations.size() + allocation_bound(l_) - resident);
    for (std::uint64_t first = 0, wave = 0; first < l_.output_block_count;
         first += tile_count, ++wave) {
      std::vector<WaveBlock> blocks;
      // The last wave holds whatever blocks remain.
      const std::uint64_t end = std::min(first + tile_count, l_.output_block_count);
      for (std::uint64_t index = first; index < end; ++index) {
        // The offset is below tile_count; the narrowing fails only when it does not fit 16 bits.
        const auto tile = qel_support::narrow<std::uint16_t>(index - first);
        if (!tile) return std::unexpected(CompileError::graph("GEMM wave tile overflow"));
        blocks.push_back(WaveBlock{.index = index, .tile = *tile, .output = &plan_.output[index]});
      }
      // The first failing wave stops planning, and the phases of earlier waves stay appended.
      if (auto planned = plan_wave(wave, blocks); !planned) return planned;
    }
    return {};
  }

 private:
  [[nodiscard]] std::expected<void, CompileError> plan_wave(std::uint64_t wave,
                                                            const std::vector<WaveBlock>& blocks) {
    // The index that this wave's first exchange phase will get, since phases are numbered by
    // position.
    const std::uint64_t first_phase = schedule_.phases.size();
    // Ceiling division. For example, an inner_grid of 10 in batches of 4 gives 3 batches: phases
    // first to first+5 alternate exchange and compute, the evacuation is first+6 and the copy is
    // first+7.
    const std::uint64_t batches =
        (std::uint64_t{l_.inner_grid} + l_.inner_batch_size - 1) / l_.inner_batch_size;
    // The accumulators stay live through the evacuation exchange that reads them.
    const std::uint64_t evacuation_phase = first_phase + 2 * batches;
    // Accumulators are appended before any staged operand, one per block, at the same address on
    // each computing tile.
    for (const WaveBlock& block : blocks) {
      schedule_.allocations.push_back(Allocation{.tensor = accumulator_tensor(block),
                                                 .tile = block.tile,
                                                 .address = tile_memory::kGemmAccumulatorBase,
                                                 .size = output_block_bytes(*block.output),
                                                 .live_from = first_phase,
                                                 .live_until = evacuation_phase + 1,
                                                 .kind = AllocationKind::Home{}});
    }
    // Stays empty when profile metadata is dropped; compute_batch then passes no texts, and the
    // steps get unlabelled metadata.
    std::vector<BlockTexts> texts;
    if (l_.config.retain_profile_metadata) {
      texts.reserve(blocks.size());
      for (const WaveBlock& block : blocks) {
        const BlockPlacement& output = *block.output;
        texts.push_back(BlockTexts{
            .label_head = fmt::format(FMT_COMPILE("{}GEMM block ({}, {}) inner block "),
                                      label_prefix_, output.block_row, output.block_column),
            .block_column = decimal(output.block_column),
            .block_row = decimal(output.block_row),
            .bytes = decimal(output_block_bytes(output)),
            .row_start = decimal(output.row_start),
            .rows = decimal(output.rows)});
      }
    }
    // For example, an inner_grid of 10 in batches of 4 covers [0, 4), [4, 8) and [8, 10). The
    // exchange of each batch is appended right before its compute phase, which the 2 * batches
    // count above relies on.
    for (std::uint32_t start = 0; start < l_.inner_grid; start += l_.inner_batch_size) {
      const std::uint32_t end = std::min<std::uint32_t>(start + l_.inner_batch_size, l_.inner_grid);
      stage_batch(blocks, start, end);
      compute_batch(wave, blocks, texts, start, end);
    }
    // A forwarded wave leaves its results in the accumulators, so no evacuation or copy phase
    // follows.
    if (forwarded_) return {};
    return evacuate(wave, blocks);
  }

  // Builds one exchange phase for the batch; inner block k uses slot k - start, so each inner
  // block of a batch is staged at its own offset from both exchange addresses.
  void stage_batch(const std::vector<WaveBlock>& blocks, std::uint32_t start, std::uint32_t end) {
    const std::uint64_t exchange_phase = schedule_.phases.size();
    std::vector<Transfer> transfers;
    // An upper bound of two operands per block and inner block; operands already on the computing
    // tile add none.
    transfers.reserve(2 * std::size_t{end - start} * blocks.size());
    qel_support::prefault_reserved(transfers);
    for (std::uint32_t k = start; k < end; ++k) {
      // For example, 8192-byte slots and k - start = 2 give an offset of 16384.
      const std::uint32_t slot_offset = (k - start) * l_.exchange_slot_bytes;
      for (const WaveBlock& block : blocks) {
        // For each block the left operand comes before the right, which fixes the order of
        // transfers and staging allocations.
        const BlockPlacement& left = left_block(block, k);
        const std::uint32_t left_bytes = left_block_bytes(left);
        stage(transfers, left, block.tile, l_.left_exchange_address + slot_offset, left_bytes,
              exchange_phase);
        stage(transfers, right_block(block, k), block.tile, l_.right_exchange_address + slot_offset,
              l_.right_block_bytes, exchange_phase);
      }
    }
    schedule_.phases.push_back(Phase::Exchange{std::move(transfers)});
  }

  // A block already stored on the computing tile is read at its home.
  void stage(std::vector<Transfer>& transfers, const BlockPlacement& operand, std::uint16_t tile,
             std::uint32_t address, std::uint32_t bytes, std::uint64_t exchange_phase) {
    // No transfer and no staging allocation are made in that case; the compute command still names
    // operand.tensor, which the tile then reads at its home.
    if (operand.tile == tile) return;
    // The operand keeps its own tensor id, so the staging allocation below gives that tensor a
    // second place, on the computing tile.
    transfers.push_back(Transfer{.source_tile = operand.tile,
                                 .destination_tile = tile,
                                 .tensor = operand.tensor,
                                 .bytes = bytes});
    // Live from this exchange phase through the compute phase that follows it.
    schedule_.allocations.push_back(
        Allocation{.tensor = operand.tensor,
                   .tile = tile,
                   .address = address,
                   .size = bytes,
                   .live_from = exchange_phase,
                   .live_until = exchange_phase + 1,
                   .kind = AllocationKind::ExchangeStaging{exchange_phase}});
  }

  // `texts` holds each block's texts when profile metadata is kept.
  void compute_batch(std::uint64_t wave, const std::vector<WaveBlock>& blocks,
                     const std::vector<BlockTexts>& texts, std::uint32_t start, std::uint32_t end) {
    // The compute phase's OpId equals its position in the phase list.
    const std::uint64_t gemm_phase = schedule_.phases.size();
    const bool expands = l_.config.data_type.expands_weights();
    // Each batch gets its own expansion scratch per block, under the same tensor id
    // (expanded_right_tensor_base plus the output index) and at the same address.
    if (expands) {
      // Lives inside the one compute phase that expands and consumes it.
      for (const WaveBlock& block : blocks) {
        schedule_.allocations.push_back(Allocation{.tensor = expanded_tensor(block),
                                                   .tile = block.tile,
                                                   .address = l_.expanded_right_address,
                                                   .size = l_.expanded_right_block_bytes,
                                                   .live_from = gemm_phase,
                                                   .live_until = gemm_phase,
                                                   .kind = AllocationKind::Home{}});
      }
    }
    std::vector<KernelCommand> commands;
    commands.reserve((expands ? 2 : 1) * std::size_t{end - start} * blocks.size());
    qel_support::prefault_reserved(commands);
    // Formatted once per batch; the views taken from it stay valid until the phase is built.
    const fmt::format_int wave_text(wave);
    for (std::uint32_t k = start; k < end; ++k) {
      const fmt::format_int inner_block(k);
      // For each inner block and each block, the expansion precedes the GEMM step that reads its
      // result.
      for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (expands) commands.push_back(expansion_command(wave, blocks[b], k));
        // texts runs parallel to blocks, so entry b belongs to blocks[b].
        add_gemm_command(commands, blocks[b], k, texts.empty() ? nullptr : &texts[b],
                         digits(inner_block), digits(wave_text));
      }
    }
    schedule_.phases.push_back(Phase::Compute{OpId{gemm_phase}, std::move(commands)});
  }

  // Builds the step that expands the right block of inner block k into the block's expansion
  // scratch.
  [[nodiscard]] KernelCommand expansion_command(std::uint64_t wave, const WaveBlock& block,
                                                std::uint32_t k) const {
    const TensorId right = right_block(block, k).tensor;
    // For example, 64 × 64 gives 4096 elements.
    const std::uint32_t elements =
        std::uint32_t{l_.config.inner_block_dimension} * l_.config.block_dimension;
    KernelCommand command{
        .tile = block.tile,
        .output = expanded_tensor(block),
        .inputs = {right, right},
        .arguments = {elements, static_cast<std::uint8_t>(l_.config.data_type.weight_scale())},
        .specialization = {.operation = "expand_f8_f143_to_f16",
                           .shape = {},
                           .worker_count = 6,
                           .role = "weight-expansion",
                           .alignment = 4},
        .metadata = {}};
    // The shape and the labelled metadata are set only when profile metadata is kept; otherwise
    // the shape stays empty.
    if (l_.config.retain_profile_metadata) {
      command.specialization.shape = {l_.config.inner_block_dimension, l_.config.block_dimension};
      const std::string bytes = decimal(l_.expanded_right_block_bytes);
      const std::string inner_block = decimal(k);
      const std::string wave_text = decimal(wave);
      // These views follow the order of expansion_keys_: bytes and inner_block, then the label,
      // then layer for an MLP layer, then wave.
      const std::string_view before[] = {bytes, inner_block};
      const std::string_view after[] = {wave_text};
      command.metadata = labelled(expansion_keys_, before, "expand FP8 weights to FP16", after);
    } else {
      command.metadata = unlabelled();
    }
    return command;
  }

  // Built in the list's own room: there is one of these per block and inner block.
  void add_gemm_command(std::vector<KernelCommand>& commands, const WaveBlock& block,
                        std::uint32_t k, const BlockTexts* texts, std::string_view inner_block,
                        std::string_view wave) const {
    const BlockPlacement& output = *block.output;
    const GemmDataType type = l_.config.data_type;
    // With expansion, the step reads the scratch that expansion_command filled in this same phase.
    const TensorId weights =
        type.expands_weights() ? expanded_tensor(block) : right_block(block, k).tensor;
    // The command is built directly in the list's own room.
    KernelCommand& command = commands.emplace_back(
        block.tile, accumulator_tensor(block), TensorList{left_block(block, k).tensor, weights},
        gemm_arguments_,
        SpecializationKey{
            .operation = gemm_operations_[k == 0 ? 1 : 0][output.rows == l_.base_rows ? 1 : 0],
            .shape = gemm_shape(output.rows),
            .worker_count = 6,
            .role = "blocked-gemm",
            .alignment = 32},
        Metadata{});
    if (texts == nullptr) {
      command.metadata = unlabelled();
      return;
    }
    // Formatted on the stack: the block copies it, and there is one label per GEMM step.
    fmt::basic_memory_buffer<char, 96> label;
    // For example "GEMM block (1, 3) inner block 5".
    label.append(texts->label_head);
    label.append(inner_block);
    // With the label and the layer, these views give the eleven keys in ascending order:
    // block_dimension, inner_block, inner_block_dimension, label, layer, output_block_column,
    // output_block_row, output_bytes, row_start, rows, wave.
    const std::string_view before[] = {block_dimension_text_, inner_block,
                                       inner_block_dimension_text_};
    const std::string_view after[] = {texts->block_column, texts->block_row, texts->bytes,
                                      texts->row_start,    texts->rows,      wave};
    command.metadata =
        metadata_of(gemm_keys_, before, std::string_view(label.data(), label.size()), after);
  }

  // Appends one exchange phase moving every accumulator, in chunks, to its output block's tile,
  // then one compute phase that copies each chunk into place.
  [[nodiscard]] std::expected<void, CompileError> evacuate(std::uint64_t wave,
                                                           const std::vector<WaveBlock>& blocks) {
    const std::uint64_t evacuation_phase = schedule_.phases.size();
    const std::uint32_t row_bytes = std::uint32_t{l_.config.block_dimension} * l_.output_bytes;
    std::vector<Transfer> transfers;
    std::vector<EvacuatedChunk> chunks;
    for (const WaveBlock& block : blocks) {
      const BlockPlacement& output = *block.output;
      std::uint16_t row_offset = 0;
      // The output block fits 32768 bytes and a chunk holds up to 16592, so j is 0 or 1.
      for (std::uint64_t j = 0; row_offset < output.rows; ++j) {
        // For example, 100 rows with a limit of 64 give chunk 0 with rows 0..64 and chunk 1 with
        // rows 64..100.
        const auto rows = std::min<std::uint16_t>(
            static_cast<std::uint16_t>(output.rows - row_offset), max_transfer_rows_);
        const std::uint32_t offset = std::uint32_t{row_offset} * row_bytes;
        const std::uint32_t bytes = std::uint32_t{rows} * row_bytes;
        // Two ids are set aside per output block, one for each possible chunk;
        // evacuation_maximum_tensor uses the same numbering.
        const TensorId chunk{l_.evacuation_tensor_base + 2 * block.index + j};
        // A view of part of the accumulator, for the lowering only.
        schedule_.allocations.push_back(
            Allocation{.tensor = chunk,
                       .tile = block.tile,
                       .address = tile_memory::kGemmAccumulatorBase + offset,
                       .size = bytes,
                       .live_from = evacuation_phase,
                       .live_until = evacuation_phase,
                       .kind = AllocationKind::Home{}});
        // Staged on the output's tile, at the same offset from the staging base, and live through
        // the exchange and the copy.
        schedule_.allocations.push_back(
            Allocation{.tensor = chunk,
                       .tile = output.tile,
                       .address = tile_memory::kExchangeStagingBase + offset,
                       .size = bytes,
                       .live_from = evacuation_phase,
                       .live_until = evacuation_phase + 1,
                       .kind = AllocationKind::ExchangeStaging{evacuation_phase}});
        // Lives only in the copy phase and aliases the output block's home, so the copy writes
        // into output.tensor at the chunk's offset.
        schedule_.allocations.push_back(
            Allocation{.tensor = chunk,
                       .tile = output.tile,
                       .address = output.address + offset,
                       .size = bytes,
                       .live_from = evacuation_phase + 1,
                       .live_until = evacuation_phase + 2,
                       .kind = AllocationKind::HomeAlias{output.tensor}});
        // Transfers follow the order of blocks and then chunks, the same order as the copy
        // commands.
        transfers.push_back(Transfer{.source_tile = block.tile,
                                     .destination_tile = output.tile,
                                     .tensor = chunk,
                                     .bytes = bytes});
        chunks.push_back(EvacuatedChunk{.block = &block,
                                        .tensor = chunk,
                                        .row_offset = row_offset,
                                        .rows = rows,
                                        .bytes = bytes});
        row_offset = static_cast<std::uint16_t>(row_offset + rows);
      }
    }
    // Appended first, so the copy phase comes right after it, at evacuation_phase + 1, as the
    // allocations above assume.
    schedule_.phases.push_back(Phase::Exchange{std::move(transfers)});

    const std::uint64_t copy_phase = schedule_.phases.size();
    std::vector<KernelCommand> commands;
    commands.reserve(chunks.size());
    // On a failure the exchange phase is already appended and no copy phase follows.
    for (const EvacuatedChunk& chunk : chunks) {
      auto command = copy_command(wave, chunk);
      if (!command) return std::unexpected(command.error());
      commands.push_back(std::move(*command));
    }
    schedule_.phases.push_back(Phase::Compute{OpId{copy_phase}, std::move(commands)});
    return {};
  }

  [[nodiscard]] std::expected<KernelCommand, CompileError> copy_command(
      std::uint64_t wave, const EvacuatedChunk& chunk) const {
    const BlockPlacement& output = *chunk.block->output;
    // The copy kernel moves 64-bit units spread over six workers.
    const std::uint32_t units = chunk.bytes / 8;
    // row_end is exclusive and counts from the output block's first row.
    const auto row_end = static_cast<std::uint32_t>(chunk.row_offset) + chunk.rows;
    // Runs on the output's tile, reading the staged chunk and writing the home alias under the
    // same tensor id.
    KernelCommand command{.tile = output.tile,
                          .output = chunk.tensor,
                          .inputs = {chunk.tensor, chunk.tensor},
                          .arguments = {units, units / 6, units % 6},
                          .specialization = {.operation = "copy_u64",
                                             .shape = {},
                                             .worker_count = 6,
                                             .role = "gemm-output",
                                             .alignment = 8},
                          .metadata = {}};
    if (l_.config.retain_profile_metadata) {
      const auto shape = qel_support::narrow<std::uint64_t>(units);
      if (!shape) return std::unexpected(CompileError::graph("GEMM output copy size overflow"));
      command.specialization.shape = {*shape};
      // For example "output-wave-1-rows-0..64".
      command.specialization.role =
          fmt::format(FMT_COMPILE("output-wave-{}-rows-{}..{}"), wave, chunk.row_offset, row_end);
      const std::string label =
          fmt::format(FMT_COMPILE("store GEMM block ({}, {}) rows {}..{}"), output.block_row,
                      output.block_column, chunk.row_offset, row_end);
      const std::string bytes = decimal(chunk.bytes);
      const std::string block_column = decimal(output.block_column);
      const std::string block_row = decimal(output.block_row);
      // Absolute row: an output block starting at row 48 with a chunk at offset 64 gives 112.
      const std::string row_start = decimal(std::uint64_t{output.row_start} + chunk.row_offset);
      const std::string rows = decimal(chunk.rows);
      const std::string wave_text = decimal(wave);
      const std::string_view before[] = {bytes};
      const std::string_view after[] = {block_column, block_row, row_start, rows, wave_text};
      command.metadata = labelled(copy_keys_, before, label, after);
    } else {
      command.metadata = unlabelled();
    }
    return command;
  }

  [[nodiscard]] const BlockPlacement& left_block(const WaveBlock& block, std::uint32_t k) const {
    // Left blocks are stored row-major, inner_grid per block row: with an inner_grid of 4, block
    // row 2 and k 1 give index 9.
    return plan_.left[std::uint64_t{l_.inner_grid} * block.output->block_row + k];
  }
  [[nodiscard]] const BlockPlacement& right_block(const WaveBlock& block, std::uint32_t k) const {
    // Right blocks are stored row-major, column_grid per inner block: with a column_grid of 3, k 2
    // and column 1 give index 7.
    return plan_.right[std::uint64_t{l_.column_grid} * k + block.output->block_column];
  }
  [[nodiscard]] std::uint32_t left_block_bytes(const BlockPlacement& left) const {
    // For example, 13 rows × 64 × 1 byte = 832.
    return std::uint32_t{left.rows} * l_.config.inner_block_dimension * l_.input_bytes;
  }
  [[nodiscard]] std::uint32_t output_block_bytes(const BlockPlacement& output) const {
    // For example, 64 × 13 rows × 4 bytes = 3328, the size of the block's accumulator.
    return std::uint32_t{l_.config.block_dimension} * output.rows * l_.output_bytes;
  }
  [[nodiscard]] TensorId accumulator_tensor(const WaveBlock& block) const {
    // One accumulator per output block across all waves, numbered by output index.
    return TensorId{l_.scratch_tensor_base + block.index};
  }
  [[nodiscard]] TensorId expanded_tensor(const WaveBlock& block) const {
    return TensorId{l_.expanded_right_tensor_base + block.index};
  }

  // The keys of a command's metadata: those `before` the label, the label, "layer" for an MLP
  // layer and those `after` it, in ascending order, as mlp::annotate_layer would leave them.
  struct CommandKeys {
    // How many values precede the label; metadata_of checks callers against it.
    std::size_t before = 0;
    MetadataKeys keys;
  };
  [[nodiscard]] CommandKeys command_keys(std::initializer_list<std::string_view> before,
                                         std::initializer_list<std::string_view> after) const {
    // The layer key goes right after the label, so for an MLP layer the label's prefix and the
    // layer's value sit next to each other.
    std::vector<std::string_view> keys(before);
    keys.push_back("label");
    if (annotated_) keys.push_back("layer");
    keys.insert(keys.end(), after);
    return {before.size(), MetadataKeys(keys)};
  }

  // The values of the keys `before` the label, the label and those `after` it; for an MLP layer
  // the label gets the layer's prefix and the layer follows it.
  [[nodiscard]] Metadata labelled(const CommandKeys& keys, std::span<const std::string_view> before,
                                  std::string_view label,
                                  std::span<const std::string_view> after) const {
    fmt::basic_memory_buffer<char, 96> text;
    // The layer's prefix is empty when the planner is not annotated.
    text.append(label_prefix_);
    text.append(label);
    return metadata_of(keys, before, std::string_view(text.data(), text.size()), after);
  }

  // labelled, with the label's prefix already in `label`.
  [[nodiscard]] Metadata metadata_of(const CommandKeys& keys,
                                     std::span<const std::string_view> before,
                                     std::string_view label,
                                     std::span<const std::string_view> after) const {
    // Room for the planners' maps on the stack: a GEMM step has eleven entries.
    std::array<std::string_view, 16> values;
    // Counts the label and, for an MLP layer, the layer value with the given values; the check
    // below ties this count to the keys made by command_keys.
    const std::size_t count = before.size() + 1 + (annotated_ ? 1 : 0) + after.size();
    QEL_CHECK(before.size() == keys.before && count == keys.keys.size() && count <= values.size(),
              "a GEMM command's metadata values do not match its keys", before.size(), count,
              keys.keys.size());
    auto out = std::ranges::copy(before, values.begin()).out;
    *out++ = label;
    if (annotated_) *out++ = layer_text_;
    std::ranges::copy(after, out);
    // Only the first count values are passed; the metadata's text is stored in metadata_arena_, so
    // the stack buffers behind the views may go away afterwards.
    return Metadata(keys.keys, std::span<const std::string_view>(values.data(), count),
                    metadata_arena_);
  }

  // Blocks have one of two row counts, so every GEMM command shares one of a few shapes.
  [[nodiscard]] KernelShape gemm_shape(std::uint16_t rows) const {
    // A linear search is enough, since only a few row counts ever occur.
    for (const auto& [cached_rows, shape] : gemm_shapes_) {
      if (cached_rows == rows) return shape;
    }
    KernelShape shape{rows, l_.config.inner_block_dimension, l_.config.block_dimension};
    gemm_shapes_.emplace_back(rows, shape);
    return shape;
  }

  // The metadata of a command when no profile metadata is kept.
  [[nodiscard]] Metadata unlabelled() const {
    // Neither a layer nor profile metadata leaves the command with no metadata.
    if (!annotated_) return {};
    const Metadata::Entry layer{"layer", layer_text_};
    // Without profile metadata, an MLP layer's command carries only its layer.
    return Metadata(std::span(&layer, 1), metadata_arena_);
  }

  const GemmLayout& l_;
  BlockedGemmPlan& plan_;
  Schedule& schedule_;
  bool forwarded_ = false;
  // Set by plan_all before any wave is planned, and read by every evacuation.
  std::uint16_t max_transfer_rows_ = 0;
  // Declared before the CommandKeys members, so it is already set when the constructor builds them
  // with command_keys.
  bool annotated_ = false;
  std::string layer_text_;
  std::string label_prefix_;
  // The same for every GEMM step.
  std::vector<std::uint32_t> gemm_arguments_;
  // By whether the step initialises the accumulator, then whether its block has the smaller
  // row count (GemmDataType::kernel_operation).
  std::array<std::array<Text, 2>, 2> gemm_operations_;
  std::string block_dimension_text_;
  std::string inner_block_dimension_text_;
  CommandKeys expansion_keys_;
  CommandKeys gemm_keys_;
  CommandKeys copy_keys_;
  // Mutable so that the const command builders can store metadata into it.
  mutable MetadataArena metadata_arena_;  // holds every command's metadata
  // Cache behind gemm_shape, filled as new row counts are met.
  mutable std::vector<std::pair<std::uint16_t, KernelShape>> gemm_shapes_;
};

}  // namespace

// Per output block it counts one accumulator, two staged operands per inner block, one expansion
// scratch per batch when weights are expanded, and six evacuation allocations. For example, 8
// left, 6 right and 12 output blocks with an inner_grid of 4, batches of 2 and expansion give 17
// per block and 8 + 6 + 12 + 204 = 230.
std::uint64_t allocation_bound(const GemmLayout& layout) {
  const std::uint64_t batches =
      (std::uint64_t{layout.inner_grid} + layout.inner_batch_size - 1) / layout.inner_batch_size;
  const std::uint64_t per_block = 1 + 2 * std::uint64_t{layout.inner_grid} +
                                  (layout.config.data_type.expands_weights() ? batches : 0) + 6;
  return layout.left_count + layout.right_count + layout.output_block_count +
         per_block * layout.output_block_count;
}

std::optional<std::uint64_t> evacuation_maximum_tensor(const GemmLayout& layout,
                                                       std::span<const BlockPlacement> output) {
  const auto row_limit = evacuation_row_limit(layout);
  std::optional<std::uint64_t> maximum;
  // A failed or zero row limit yields nothing, so evacuated_chunks is never called with a zero
  // limit.
  if (!row_limit || *row_limit == 0) return maximum;
  // Chunk j of output block i is tensor evacuation_tensor_base + 2 i + j (see evacuate).
  for (std::uint64_t index = 0; index < output.size(); ++index) {
    const std::uint64_t chunks = evacuated_chunks(output[index].rows, *row_limit);
    // Blocks without rows have no chunk and add no tensor.
    if (chunks == 0) continue;
    // For example, a base of 500, block 3 and 2 chunks give 500 + 6 + 1 = 507.
    maximum = std::max(maximum.value_or(0), layout.evacuation_tensor_base + 2 * index + chunks - 1);
  }
  return maximum;
}

std::expected<void, CompileError> append_gemm_waves(const GemmLayout& layout, BlockedGemmPlan& plan,
                                                    std::optional<std::uint64_t> mlp_layer,
                                                    bool forwarded) {
  // forwarded takes effect only when every output block fits in one wave; with several waves every
  // wave is evacuated and copied as usual.
  WavePlanner planner(layout, plan, mlp_layer,
                      forwarded && layout.output_block_count <= layout.config.tile_count);
  return planner.plan_all();
}

}  // namespace qel_compiler::gemm_detail
