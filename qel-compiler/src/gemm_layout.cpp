// Configuration checks, derived sizes and resident block placement of the blocked GEMM
// planner. Operands go to the least-filled tile that does not multiply with them, so every
// use of an operand is an exchange transfer and no tile's resident window fills up early.
#include "gemm_layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "qel_support/checked.hpp"

namespace qel_compiler::gemm_detail {
namespace {

using qel_support::checked_add;
using qel_support::checked_mul;

[[nodiscard]] std::unexpected<CompileError> graph_error(std::string text) {
  return std::unexpected(CompileError::graph(std::move(text)));
}

[[nodiscard]] std::unexpected<CompileError> memory_error(std::string text) {
  return std::unexpected(CompileError::memory(std::move(text)));
}

// Product of 32-bit factors, or the named Memory error when it does not fit.
[[nodiscard]] std::expected<std::uint32_t, CompileError> product(std::uint32_t a, std::uint32_t b,
                                                                 std::uint32_t c,
                                                                 const char* overflow) {
  const auto ab = checked_mul(a, b);
  const auto abc = ab ? checked_mul(*ab, c) : std::nullopt;
  if (!abc) return memory_error(overflow);
  return *abc;
}

// value rounded up to a multiple of 32, or absent when that passes 32 bits.
[[nodiscard]] std::optional<std::uint32_t> align_32(std::uint32_t value) {
  if (!checked_add(value, std::uint32_t{31})) return std::nullopt;
  return align_u32(value, 32);
}

[[nodiscard]] bool block_dimension_supported(GemmDataType type, std::uint16_t block_dimension) {
  if (std::holds_alternative<GemmDataType::F32>(type.value)) return block_dimension == 64;
  return block_dimension == 32 || block_dimension == 64 || block_dimension == 128;
}

[[nodiscard]] bool multiple_of(std::uint32_t value, std::uint32_t divisor) {
  return divisor != 0 && value % divisor == 0;
}

// Every tile grouped by its cursor, each group in tile order. The storage-tile rule looks at
// the least-filled tiles first, so it passes over at most the consumers instead of looking at
// every tile for each of the default MLP's 18,000 operand blocks.
class TilesByCursor {
 public:
  TilesByCursor(std::uint16_t tile_count, std::uint32_t cursor) {
    std::set<std::uint16_t>& all = groups_[cursor];
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) all.insert(all.end(), tile);
  }

  void move(std::uint16_t tile, std::uint32_t from, std::uint32_t to) {
    const auto group = groups_.find(from);
    group->second.erase(tile);
    if (group->second.empty()) groups_.erase(group);
    groups_[to].insert(tile);
  }

  // The storage-tile rule: the least-filled tile that is not a consumer, walking cyclically
  // from preferred mod tile_count so that ties spread the blocks; when every tile is a
  // consumer, the least-filled tile of all (the lowest of them). `consumer` holds 1 for a
  // consumer, else 0, for every tile.
  [[nodiscard]] std::optional<std::uint16_t> storage_tile(
      std::uint64_t preferred, const std::vector<std::uint8_t>& consumer) const {
    if (groups_.empty()) return std::nullopt;
    const auto start = static_cast<std::uint16_t>(preferred % consumer.size());
    for (const auto& [cursor, tiles] : groups_) {
      for (auto tile = tiles.lower_bound(start); tile != tiles.end(); ++tile) {
        if (consumer[*tile] == 0) return *tile;
      }
      for (auto tile = tiles.begin(); tile != tiles.end() && *tile < start; ++tile) {
        if (consumer[*tile] == 0) return *tile;
      }
    }
    return *groups_.begin()->second.begin();
  }

 private:
  std::map<std::uint32_t, std::set<std::uint16_t>> groups_;  // by cursor, ascending
};

class BlockPlacer {
 public:
  BlockPlacer(const GemmLayout& layout, BlockedGemmPlan& plan)
      : layout_(layout),
        plan_(plan),
        cursors_(layout.config.tile_count, layout.config.data_base),
        tiles_by_cursor_(layout.config.tile_count, layout.config.data_base),
        consumer_(layout.config.tile_count, 0) {}

  [[nodiscard]] std::expected<void, CompileError> place_all() {
    const GemmLayout& l = layout_;
    const std::uint64_t tile_count = l.config.tile_count;
    for (std::uint16_t r = 0; r < l.row_grid; ++r) {
      for (std::uint16_t k = 0; k < l.inner_grid; ++k) {
        // Every tile that computes an output block of this block row.
        clear_consumers();
        for (std::uint64_t c = 0; c < l.column_grid; ++c)
          add_consumer(std::uint64_t{l.column_grid} * r + c);
        const std::uint64_t number = std::uint64_t{l.inner_grid} * r + k;
        const std::uint32_t size =
            std::uint32_t{l.config.inner_block_dimension} * l.rows_of(r) * l.input_bytes;
        const BlockPlacement block{
            .tensor = TensorId{l.tensor_base + number},
            .block_row = r,
            .block_column = k,
            .row_start = l.row_start_of(r),
            .rows = l.rows_of(r),
            .column_start = static_cast<std::uint16_t>(k * l.config.inner_block_dimension),
            .columns = l.config.inner_block_dimension};
        auto placed = place_operand(block, size, number);
        if (!placed) return std::unexpected(placed.error());
        plan_.left.push_back(*placed);
      }
    }
    for (std::uint16_t k = 0; k < l.inner_grid; ++k) {
      for (std::uint16_t c = 0; c < l.column_grid; ++c) {
        // Every tile that computes an output block of this block column.
        clear_consumers();
        for (std::uint64_t r = 0; r < l.row_grid; ++r) add_consumer(l.column_grid * r + c);
        const std::uint64_t number = l.left_count + std::uint64_t{l.column_grid} * k + c;
        const BlockPlacement block{
            .tensor = TensorId{l.tensor_base + number},
            .block_row = k,
            .block_column = c,
            .row_start = static_cast<std::uint16_t>(k * l.config.inner_block_dimension),
            .rows = l.config.inner_block_dimension,
            .column_start = static_cast<std::uint16_t>(c * l.config.block_dimension),
            .columns = l.config.block_dimension};
        auto placed = place_operand(block, l.right_block_bytes, number);
        if (!placed) return std::unexpected(placed.error());
        plan_.right.push_back(*placed);
      }
    }
    for (std::uint16_t r = 0; r < l.row_grid; ++r) {
      for (std::uint16_t c = 0; c < l.column_grid; ++c) {
        const std::uint64_t index = std::uint64_t{l.column_grid} * r + c;
        // One past the computing tile (index mod tile_count), so with two or more tiles a
        // block never lives where it is computed.
        const auto tile = qel_support::narrow<std::uint16_t>((index + 1) % tile_count);
        if (!tile) return graph_error("GEMM tile index overflow");
        const BlockPlacement block{
            .tensor = TensorId{l.output_tensor_base + index},
            .tile = *tile,
            .block_row = r,
            .block_column = c,
            .row_start = l.row_start_of(r),
            .rows = l.rows_of(r),
            .column_start = static_cast<std::uint16_t>(c * l.config.block_dimension),
            .columns = l.config.block_dimension};
        const std::uint32_t size =
            std::uint32_t{l.config.block_dimension} * l.rows_of(r) * l.output_bytes;
        auto placed = place_on(block, size);
        if (!placed) return std::unexpected(placed.error());
        plan_.output.push_back(*placed);
      }
    }
    return check_cursors();
  }

 private:
  void clear_consumers() {
    for (const std::uint64_t tile : marked_) consumer_[tile] = 0;
    marked_.clear();
  }

  // Output index i is computed on tile i mod tile_count.
  void add_consumer(std::uint64_t output_index) {
    const std::uint64_t tile = output_index % layout_.config.tile_count;
    if (consumer_[tile] == 0) {
      consumer_[tile] = 1;
      marked_.push_back(tile);
    }
  }

  // `number` is the block's tensor counted from the plan's first, so that where a plan's
  // tensors are numbered from does not move its blocks.
  [[nodiscard]] std::expected<BlockPlacement, CompileError> place_operand(BlockPlacement block,
                                                                          std::uint32_t size,
                                                                          std::uint64_t number) {
    const auto tile = tiles_by_cursor_.storage_tile(number, consumer_);
    if (!tile) return graph_error("GEMM has no operand storage tile");
    block.tile = *tile;
    return place_on(block, size);
  }

  // Takes the tile's cursor as the block's address and records its permanent home.
  [[nodiscard]] std::expected<BlockPlacement, CompileError> place_on(BlockPlacement block,
                                                                     std::uint32_t size) {
    std::uint32_t& cursor = cursors_[block.tile];
    const auto next = checked_add(cursor, size);
    if (!next) return memory_error("GEMM data address overflow");
    block.address = cursor;
    tiles_by_cursor_.move(block.tile, cursor, *next);
    cursor = *next;
    plan_.schedule.allocations.push_back(Allocation{.tensor = block.tensor,
                                                    .tile = block.tile,
                                                    .address = block.address,
                                                    .size = size,
                                                    .live_from = 0,
                                                    .live_until = kForever,
                                                    .kind = AllocationKind::Home{}});
    return block;
  }

  [[nodiscard]] std::expected<void, CompileError> check_cursors() const {
    const std::uint32_t limit = layout_.config.data_limit;
    for (std::size_t tile = 0; tile < cursors_.size(); ++tile) {
      if (cursors_[tile] > limit) {
        return memory_error(
            fmt::format("GEMM resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile,
                        cursors_[tile], limit));
      }
    }
    return {};
  }

  const GemmLayout& layout_;
  BlockedGemmPlan& plan_;
  std::vector<std::uint32_t> cursors_;
  TilesByCursor tiles_by_cursor_;       // the same cursors, grouped
  std::vector<std::uint8_t> consumer_;  // 1 for a consumer of the block being placed
  std::vector<std::uint64_t> marked_;   // the tiles set in consumer_, to clear them cheaply
};

}  // namespace

std::uint16_t GemmLayout::rows_of(std::uint16_t block_row) const {
  return static_cast<std::uint16_t>(base_rows + (block_row < larger_row_shards ? 1 : 0));
}

std::uint16_t GemmLayout::row_start_of(std::uint16_t block_row) const {
  // Below 2^16: the starts of real block rows never pass the row count.
  return static_cast<std::uint16_t>(std::uint32_t{base_rows} * block_row +
                                    std::min(block_row, larger_row_shards));
}

namespace {

// The shape must cut into whole blocks that the kernels support, on at least one tile.
std::expected<void, CompileError> check_block_shape(const BlockedGemmConfig& config) {
  const GemmDataType type = config.data_type;
  const std::uint32_t micro = type.inner_micro_dimension();
  if (config.rows == 0 || config.inner_dimension == 0 || config.columns == 0 ||
      !block_dimension_supported(type, config.block_dimension) ||
      !multiple_of(config.inner_block_dimension, micro) ||
      !multiple_of(config.columns, config.block_dimension) ||
      !multiple_of(config.inner_dimension, config.inner_block_dimension) ||
      config.data_base >= config.data_limit) {
    return graph_error(fmt::format(
        "blocked GEMM requires a supported column block and inner blocks divisible by {}", micro));
  }
  if (const auto scale = type.product_scale(); scale && (*scale < -32 || *scale > 31)) {
    return graph_error(
        "native FP8 GEMM product scale is outside the hardware's signed six-bit range");
  }
  // Both divide the tile and row arithmetic that follows.
  if (config.tile_count == 0) return graph_error("blocked GEMM requires at least one tile");
  if (config.row_block_dimension == 0) {
    return graph_error("blocked GEMM requires a non-zero row block dimension");
  }
  return {};
}

// The block grid, with rows cut into balanced shards.
std::expected<void, CompileError> shard_rows(GemmLayout& l) {
  const BlockedGemmConfig& config = l.config;
  l.column_grid = static_cast<std::uint16_t>(config.columns / config.block_dimension);
  l.inner_grid = static_cast<std::uint16_t>(config.inner_dimension / config.inner_block_dimension);
  l.row_grid = static_cast<std::uint16_t>(
      (std::uint32_t{config.rows} + config.row_block_dimension - 1) / config.row_block_dimension);
  l.base_rows = static_cast<std::uint16_t>(config.rows / l.row_grid);
  l.larger_row_shards = static_cast<std::uint16_t>(config.rows % l.row_grid);
  if (l.base_rows < kMinimumShardRows) {
    return graph_error(fmt::format(
        "blocked GEMM requires at least {} rows in every balanced row shard", kMinimumShardRows));
  }
  l.output_block_count = std::uint64_t{l.row_grid} * l.column_grid;
  return {};
}

// Bytes of the right, expanded right, largest left and largest output blocks, and of one
// exchange slot holding a left and a right block.
std::expected<void, CompileError> size_blocks(GemmLayout& l) {
  const BlockedGemmConfig& config = l.config;
  auto right = product(config.inner_block_dimension, config.block_dimension, l.weight_bytes,
                       "GEMM block size overflow");
  if (!right) return std::unexpected(right.error());
  l.right_block_bytes = *right;
  auto expanded = product(config.inner_block_dimension, config.block_dimension, l.output_bytes,
                          "expanded GEMM block size overflow");
  if (!expanded) return std::unexpected(expanded.error());
  l.expanded_right_block_bytes = *expanded;
  if (l.right_block_bytes > kMaxTransferBytes) {
    return graph_error(
        fmt::format("{}-byte GEMM blocks exceed one exchange transfer", l.right_block_bytes));
  }
  const std::uint32_t maximum_rows = l.rows_of(0);
  auto max_left = product(maximum_rows, config.inner_block_dimension, l.input_bytes,
                          "GEMM left block size overflow");
  if (!max_left) return std::unexpected(max_left.error());
  l.max_left_bytes = *max_left;
  auto max_output = product(maximum_rows, config.block_dimension, l.output_bytes,
                            "GEMM output block size overflow");
  if (!max_output) return std::unexpected(max_output.error());
  l.max_output_bytes = *max_output;
  const auto pair = checked_add(l.max_left_bytes, l.right_block_bytes);
  const auto slot = pair ? align_32(*pair) : std::nullopt;
  if (!slot) return memory_error("GEMM exchange slot overflow");
  l.exchange_slot_bytes = *slot;
  return {};
}

// How many inner blocks one exchange phase stages together; 0 when not even one pair fits,
// which place_windows reports once the windows are known.
std::expected<void, CompileError> choose_inner_batch(GemmLayout& l) {
  const std::uint32_t batch =
      std::min<std::uint32_t>(kExchangeStagingBytes / l.exchange_slot_bytes, l.inner_grid);
  const auto batch16 = qel_support::narrow<std::uint16_t>(batch);
  if (!batch16) return graph_error("GEMM inner batch size overflow");
  l.inner_batch_size = *batch16;
  return {};
}

// The resident operand window from the data base, the accumulator and the expanded weights in
// interleaved memory; the kernels need 32-byte aligned operands, both interleaved pieces
// inside interleaved memory and the operand window clear of the accumulator.
std::expected<void, CompileError> place_windows(GemmLayout& l) {
  const BlockedGemmConfig& config = l.config;
  const auto data_end = checked_add(config.data_base, l.max_left_bytes);
  const auto tile_data_end = data_end ? checked_add(*data_end, l.right_block_bytes) : std::nullopt;
  if (!tile_data_end) return memory_error("GEMM per-tile data address overflow");
  l.tile_data_end = *tile_data_end;
  const auto output_end = checked_add(tile_memory::kGemmAccumulatorBase, l.max_output_bytes);
  const auto expanded_address = output_end ? align_32(*output_end) : std::nullopt;
  if (!expanded_address) return memory_error("GEMM output address overflow");
  l.output_end = *output_end;
  l.expanded_right_address = *expanded_address;
  if (l.inner_batch_size == 0) {
    return memory_error("one GEMM operand pair and its scratch do not fit on a tile");
  }
  if (config.data_type.expands_weights()) {
    const auto end = checked_add(l.expanded_right_address, l.expanded_right_block_bytes);
    if (!end) return memory_error("expanded GEMM scratch overflow");
    l.interleaved_scratch_end = *end;
  } else {
    l.interleaved_scratch_end = l.output_end;
  }
  if (config.data_base % 32 != 0 || l.tile_data_end > config.data_limit ||
      l.interleaved_scratch_end > tile_memory::kInterleavedEnd ||
      (config.data_base < l.output_end && tile_memory::kGemmAccumulatorBase < l.tile_data_end)) {
    return memory_error("GEMM operands do not fit their required QEL21 memory elements");
  }
  return {};
}

// Staging slots of the exchange phases, and the tensor numbers: left, right and output blocks,
// then per output block its scratch, expanded right block and evacuation chunks.
void number_tensors(GemmLayout& l, std::uint64_t tensor_base) {
  l.left_exchange_address = tile_memory::kExchangeStagingBase;
  l.right_exchange_address = tile_memory::kExchangeStagingBase + l.max_left_bytes;
  l.left_count = std::uint64_t{l.row_grid} * l.inner_grid;
  l.right_count = std::uint64_t{l.inner_grid} * l.column_grid;
  l.tensor_base = tensor_base;
  l.output_tensor_base = tensor_base + l.left_count + l.right_count;
  l.scratch_tensor_base = l.output_tensor_base + l.output_block_count;
  l.expanded_right_tensor_base = l.scratch_tensor_base + l.output_block_count;
  l.evacuation_tensor_base = l.expanded_right_tensor_base + l.output_block_count;
}

}  // namespace

std::expected<GemmLayout, CompileError> derive_gemm_layout(const BlockedGemmConfig& config,
                                                           std::uint64_t tensor_base) {
  if (auto r = check_block_shape(config); !r) return std::unexpected(r.error());
  const GemmDataType type = config.data_type;
  GemmLayout l{.config = config,
               .input_bytes = type.input_element_bytes(),
               .weight_bytes = type.weight_element_bytes(),
               .output_bytes = type.output_element_bytes()};

  if (auto r = shard_rows(l); !r) return std::unexpected(r.error());
  // From here on, the grids and every block row's row count are fixed.
  if (auto r = size_blocks(l); !r) return std::unexpected(r.error());
  if (auto r = choose_inner_batch(l); !r) return std::unexpected(r.error());
  if (auto r = place_windows(l); !r) return std::unexpected(r.error());
  // Every size and tile address of the layout is final; only numbering remains.
  number_tensors(l, tensor_base);
  return l;
}

std::expected<void, CompileError> place_gemm_blocks(const GemmLayout& layout,
                                                    BlockedGemmPlan& plan) {
  BlockPlacer placer(layout, plan);
  return placer.place_all();
}

}  // namespace qel_compiler::gemm_detail
