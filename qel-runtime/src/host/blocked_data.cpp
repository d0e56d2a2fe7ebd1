// Block element orders, block-ordered matrix bytes and block bindings.
//
// The coordinates are computed in 32 bits: in the blocks that the planner makes every value
// fits in 16 bits, so the results are the same there, and beyond them nothing wraps.
#include "qel_runtime/blocked_data.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstddef>
#include <type_traits>

#include "qel_exchange/topology.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support/checked.hpp"

namespace qel_runtime {

namespace {

enum class Family : std::uint8_t { A, B, C };

struct LayoutShape {
  Family family;
  // Panel width of A, inner group height of B; C panels are 16 wide.
  std::uint32_t micro;
};

// Calls visit(family, micro) with both as compile-time constants, so that the per-element
// arithmetic of each layout divides by constants.
template <typename Visit>
decltype(auto) with_shape(BlockLayout layout, Visit&& visit) {
  using A = std::integral_constant<Family, Family::A>;
  using B = std::integral_constant<Family, Family::B>;
  using C = std::integral_constant<Family, Family::C>;
  using M8 = std::integral_constant<std::uint32_t, 8>;
  using M16 = std::integral_constant<std::uint32_t, 16>;
  using M32 = std::integral_constant<std::uint32_t, 32>;
  switch (layout) {
    case BlockLayout::AmpA8:
      return visit(A{}, M8{});
    case BlockLayout::AmpA16:
      return visit(A{}, M16{});
    case BlockLayout::AmpA32:
      return visit(A{}, M32{});
    case BlockLayout::AmpB8x16:
      return visit(B{}, M8{});
    case BlockLayout::AmpB16x16:
      return visit(B{}, M16{});
    case BlockLayout::AmpB32x16:
      return visit(B{}, M32{});
    case BlockLayout::AmpC16:
    case BlockLayout::AmpC16F16:
      return visit(C{}, M16{});
  }
  return visit(A{}, M8{});  // not reached: every enumerator is handled above
}

LayoutShape shape_of(BlockLayout layout) {
  return with_shape(layout, [](auto family, auto micro) { return LayoutShape{family, micro}; });
}

constexpr std::uint32_t kGroupColumns = 16;

std::uint32_t panel_width(LayoutShape shape) {
  return shape.family == Family::A ? shape.micro : kGroupColumns;
}

// P: the pairs of 16 positions spread alternately over the two halves of the 16 columns.
constexpr std::uint32_t pair_interleaved(std::uint32_t position) {
  const std::uint32_t pair = position >> 1;
  return ((pair & 1) * 4 + (pair >> 1)) * 2 + (position & 1);
}

struct WideCoordinates {
  std::uint32_t row;
  std::uint32_t column;
};

// Needs linear < rows × columns (< 2^32) and, for B, a whole inner group of rows, so that
// nothing divides by zero or wraps.
template <Family kFamily, std::uint32_t kMicro>
WideCoordinates coordinates(std::uint32_t rows, std::uint32_t linear) {
  if constexpr (kFamily == Family::A) {
    const std::uint32_t panel_elements = rows * kMicro;
    const std::uint32_t panel = linear / panel_elements;
    const std::uint32_t offset = linear % panel_elements;
    return {offset / kMicro, panel * kMicro + offset % kMicro};
  } else if constexpr (kFamily == Family::B) {
    const std::uint32_t panel_elements = kMicro * kGroupColumns;
    const std::uint32_t panel = linear / panel_elements;
    const std::uint32_t offset = linear % panel_elements;
    const std::uint32_t inner_groups = rows / kMicro;
    const std::uint32_t column_group = panel / inner_groups;
    const std::uint32_t inner_group = panel % inner_groups;
    const std::uint32_t load_channel = offset / kMicro;
    const std::uint32_t inner_in_group = offset % kMicro;
    return {inner_group * kMicro + inner_in_group,
            column_group * kGroupColumns + pair_interleaved(load_channel)};
  } else {
    const std::uint32_t panel_elements = rows * kGroupColumns;
    const std::uint32_t panel = linear / panel_elements;
    const std::uint32_t offset = linear % panel_elements;
    return {offset >> 4, panel * kGroupColumns + pair_interleaved(offset & 15)};
  }
}

// The B family divides by the number of inner groups in a block.
Error too_few_rows(BlockLayout layout, std::uint16_t rows) {
  return Error(fmt::format("a block of {} rows is shorter than one {} inner group of {} rows", rows,
                           layout_name(layout), shape_of(layout).micro));
}

bool too_few_rows_for(LayoutShape shape, std::uint16_t rows) {
  return shape.family == Family::B && rows < shape.micro;
}

// Blocked matrices are written only for blocks that their layout covers exactly once, and whose
// coordinates in the whole matrix stay 16-bit; blocks without elements are skipped before this.
Result<void> check_block(BlockLayout layout, const qel_compiler::BlockPlacement& block) {
  const LayoutShape shape = shape_of(layout);
  if (too_few_rows_for(shape, block.rows)) return std::unexpected(too_few_rows(layout, block.rows));
  const bool rows_whole = shape.family != Family::B || block.rows % shape.micro == 0;
  if (!rows_whole || block.columns % panel_width(shape) != 0) {
    const std::string rows_rule =
        shape.family == Family::B ? fmt::format("rows in multiples of {} and ", shape.micro) : "";
    return fail(
        fmt::format("{} does not cover a {} x {} block: it needs {}columns in multiples of {}",
                    layout_name(layout), block.rows, block.columns, rows_rule, panel_width(shape)));
  }
  if (std::uint32_t{block.row_start} + block.rows - 1 > 0xffff ||
      std::uint32_t{block.column_start} + block.columns - 1 > 0xffff) {
    return fail(fmt::format("{} x {} block at [{}, {}] reaches beyond 16-bit matrix coordinates",
                            block.rows, block.columns, block.row_start, block.column_start));
  }
  return {};
}

std::uint64_t element_count(const qel_compiler::BlockPlacement& block) {
  return std::uint64_t{block.rows} * block.columns;
}

}  // namespace

std::string_view layout_name(BlockLayout layout) {
  switch (layout) {
    case BlockLayout::AmpA8:
      return "AmpA8";
    case BlockLayout::AmpA16:
      return "AmpA16";
    case BlockLayout::AmpA32:
      return "AmpA32";
    case BlockLayout::AmpB8x16:
      return "AmpB8x16";
    case BlockLayout::AmpB16x16:
      return "AmpB16x16";
    case BlockLayout::AmpB32x16:
      return "AmpB32x16";
    case BlockLayout::AmpC16:
      return "AmpC16";
    case BlockLayout::AmpC16F16:
      return "AmpC16F16";
  }
  return "unknown block layout";
}

Result<BlockCoordinates> block_coordinates(BlockLayout layout, std::uint16_t rows,
                                           std::uint16_t columns, std::uint32_t linear) {
  // A and C divide by the elements of a panel, which a block with elements never lacks.
  if (linear >= std::uint32_t{rows} * columns) {
    return fail(fmt::format("element {} is outside a {} x {} block", linear, rows, columns));
  }
  const LayoutShape shape = shape_of(layout);
  if (too_few_rows_for(shape, rows)) return std::unexpected(too_few_rows(layout, rows));
  const WideCoordinates at = with_shape(
      layout, [&](auto family, auto micro) { return coordinates<family, micro>(rows, linear); });
  // Only a block that the layout does not cover can put a column beyond 16 bits.
  const auto row = qel_support::narrow<std::uint16_t>(at.row);
  const auto column = qel_support::narrow<std::uint16_t>(at.column);
  if (!row || !column) return fail(qel_support::NarrowingError{});
  return BlockCoordinates{*row, *column};
}

Result<std::vector<std::uint8_t>> blocked_matrix(
    std::span<const qel_compiler::BlockPlacement> placements, BlockLayout layout,
    const MatrixValue& value) {
  std::uint64_t total_elements = 0;
  for (const qel_compiler::BlockPlacement& block : placements) {
    if (element_count(block) == 0) continue;
    if (auto checked = check_block(layout, block); !checked) {
      return std::unexpected(checked.error());
    }
    total_elements += element_count(block);  // at most 2^32 per block: no wrap in 64 bits
  }
  const auto total_bytes = qel_support::checked_mul<std::uint64_t>(total_elements, 4);
  if (!total_bytes) return fail("blocked matrix size overflow");
  const auto size = qel_support::narrow<std::size_t>(*total_bytes);
  if (!size) return fail(size.error());

  // From here on every block is covered by its layout and inside 16-bit coordinates.
  std::vector<std::uint8_t> bytes(*size);
  with_shape(layout, [&](auto family, auto micro) {
    std::size_t offset = 0;
    for (const qel_compiler::BlockPlacement& block : placements) {
      const auto count = static_cast<std::uint32_t>(element_count(block));
      for (std::uint32_t linear = 0; linear < count; ++linear) {
        const WideCoordinates at = coordinates<family, micro>(block.rows, linear);
        const float element = value(static_cast<std::uint16_t>(block.row_start + at.row),
                                    static_cast<std::uint16_t>(block.column_start + at.column));
        qel_support::store_le(std::span(bytes), offset, std::bit_cast<std::uint32_t>(element));
        offset += 4;
      }
    }
  });
  return bytes;
}

Result<qel_package::Binding> block_binding_typed(
    std::string name, std::uint16_t rows, std::uint16_t columns,
    std::span<const qel_compiler::BlockPlacement> placements, std::string dtype,
    std::uint64_t element_bytes) {
  const qel_exchange::Topology topology = qel_exchange::Topology::k730();
  qel_package::Binding binding{
      .name = std::move(name), .dtype = std::move(dtype), .shape = {rows, columns}, .slices = {}};
  binding.slices.reserve(placements.size());
  std::uint64_t offset = 0;
  for (const qel_compiler::BlockPlacement& block : placements) {
    const auto tile = topology.physical(block.tile);
    if (!tile) return fail(tile.error());
    const auto size = qel_support::checked_mul(element_count(block), element_bytes);
    const auto end = size ? qel_support::checked_add(offset, *size) : std::nullopt;
    if (!end) {
      return fail(fmt::format("binding {} size overflow", binding.name));
    }
    binding.slices.push_back(qel_package::RegionSlice{
        .tile = *tile, .tile_address = block.address, .file_offset = offset, .size = *size});
    offset = *end;
  }
  return binding;
}

Result<qel_package::Binding> block_binding(
    std::string name, std::uint16_t rows, std::uint16_t columns,
    std::span<const qel_compiler::BlockPlacement> placements) {
  return block_binding_typed(std::move(name), rows, columns, placements, "f32", 4);
}

}  // namespace qel_runtime
