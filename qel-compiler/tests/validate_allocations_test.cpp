/*
 * Tests for Schedule::validate_allocations, built from alloc and command helpers and run through
 * check. Each case builds a schedule with a tile count, optional phases and an allocation list,
 * and expects either acceptance or one Memory error with an exact message. Together the cases pin
 * down several things: the order of the checks, the half-open byte and phase ranges, which pair of
 * overlapping tensors is reported, and when a HomeAlias counts as backed by its source.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_compiler/schedule.hpp"

namespace qel_compiler {
namespace {

using Kind = AllocationKind;

// Builds one allocation of `size` bytes at `address` on `tile`, live for phases from `from` up to
// but not including `until`; the kind defaults to Home.
Allocation alloc(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                 std::uint32_t size, std::uint64_t from, std::uint64_t until,
                 AllocationKind kind = Kind::Home{}) {
  return Allocation{TensorId{tensor}, tile, address, size, from, until, kind};
}

// Builds a kernel command writing `output` from `inputs`; its operation and role are what the
// overlap messages print as a tensor's uses.
KernelCommand command(std::uint64_t output, std::vector<TensorId> inputs, Text operation,
                      Text role) {
  return KernelCommand{0,
                       TensorId{output},
                       std::move(inputs),
                       {},
                       {std::move(operation), {}, 6, std::move(role), 32},
                       {}};
}

// One table row: `tile_count` defaults to 4, so tile 4 and above are off the schedule in most
// cases.
struct Case {
  const char* name;
  std::vector<Allocation> allocations;
  const char* error;  // nullptr: accepted
  std::uint16_t tile_count = 4;
};

// Runs one case; `phases` stays empty except in the usage-list test, so overlap messages there
// list no uses ("Home; ").
void check(const Case& c, const std::vector<Phase>& phases = {}) {
  // Tags every failure below with the case name, since one loop runs many cases.
  SCOPED_TRACE(c.name);
  Schedule schedule;
  schedule.tile_count = c.tile_count;
  schedule.phases = phases;
  schedule.allocations = c.allocations;
  const auto result = schedule.validate_allocations();
  if (c.error == nullptr) {
    // The streamed message is only evaluated when the expectation fails, so error() is read only
    // when there is an error.
    EXPECT_TRUE(result.has_value()) << result.error().message();
  } else {
    // ASSERT stops the case here, so the error is never read from a successful result.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), CompileError::Kind::Memory);
    // Every expected text is checked after this common prefix.
    EXPECT_EQ(result.error().message(), std::string("SRAM allocation failed: ") + c.error);
  }
}

// Placement checks: the tile must be below tile_count even for an empty allocation, and address +
// size must stay below 2^32. Per allocation the tile check wins, failures follow list order, and
// all placement checks run before any overlap check.
TEST(ValidateAllocations, PlacementChecks) {
  // 0xFFFFFFF0 + 0x10 is exactly 2^32 and fails, while + 0xF ends at 0xFFFFFFFF and passes.
  const Case cases[] = {
      {"tile outside the schedule, even when empty",
       {alloc(7, 1472, 0x60000, 0, 0, 0)},
       "tensor 7 is allocated on tile 1472, outside the 1472-tile schedule",
       1472},
      {"last tile is inside", {alloc(7, 1471, 0x60000, 16, 0, 1)}, nullptr, 1472},
      {"address overflow",
       {alloc(3, 2, 0xFFFFFFF0, 0x20, 0, 1)},
       "tensor 3 allocation address overflows on tile 2"},
      {"end exactly at 2^32 does not fit",
       {alloc(3, 2, 0xFFFFFFF0, 0x10, 0, 1)},
       "tensor 3 allocation address overflows on tile 2"},
      {"end just below 2^32", {alloc(3, 2, 0xFFFFFFF0, 0xF, 0, 1)}, nullptr},
      {"list order decides which check fails first",
       {alloc(3, 2, 0xFFFFFFF0, 0x20, 0, 1), alloc(4, 9, 0, 1, 0, 1)},
       "tensor 3 allocation address overflows on tile 2"},
      {"the tile check wins over the address check of one allocation",
       {alloc(3, 4, 0xFFFFFFF0, 0x20, 0, 1)},
       "tensor 3 is allocated on tile 4, outside the 4-tile schedule"},
      {"placement checks come before any overlap",
       {alloc(1, 0, 0x60000, 16, 0, 1), alloc(2, 0, 0x60000, 16, 0, 1), alloc(3, 4, 0, 1, 0, 1)},
       "tensor 3 is allocated on tile 4, outside the 4-tile schedule"},
  };
  for (const Case& c : cases) check(c);
}

TEST(ValidateAllocations, Overlaps) {
  // In the messages the later-listed tensor comes first, and kForever prints as
  // 18446744073709551615. A zero size or equal from and until never conflicts. When both
  // neighbours collide, the lower one is named. Among several conflicts, the lower tile comes
  // first, then the earlier phase.
  const Case cases[] = {
      {"back to back lifetimes share bytes",
       {alloc(1, 0, 0x60000, 0x100, 0, 5), alloc(2, 0, 0x60000, 0x100, 5, kForever)},
       nullptr},
      {"one phase in common",
       {alloc(1, 0, 0x60000, 0x100, 0, 5), alloc(2, 0, 0x60000, 0x100, 4, kForever)},
       "live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x60000..0x60100 at phases "
       "4..18446744073709551615 and 0x60000..0x60100 at phases 0..5"},
      {"empty size or lifetime never conflicts",
       {alloc(1, 0, 0x60000, 0x100, 0, kForever), alloc(2, 0, 0x60000, 0, 0, kForever),
        alloc(3, 0, 0x60000, 0x100, 2, 2)},
       nullptr},
      {"different tiles never conflict",
       {alloc(1, 0, 0x60000, 0x100, 0, kForever), alloc(2, 1, 0x60000, 0x100, 0, kForever)},
       nullptr},
      {"touching ranges do not conflict",
       {alloc(1, 0, 0x60000, 0x100, 0, kForever), alloc(2, 0, 0x60100, 0x100, 0, kForever),
        alloc(3, 0, 0x5FF00, 0x100, 0, kForever)},
       nullptr},
      {"the lower neighbour reaches into the new range",
       {alloc(1, 3, 0x60000, 0x101, 0, kForever), alloc(2, 3, 0x60100, 0x100, 1, 2)},
       "live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 3: 0x60100..0x60200 at phases 1..2 "
       "and 0x60000..0x60101 at phases 0..18446744073709551615"},
      {"the new range reaches into the upper neighbour",
       {alloc(1, 3, 0x600FF, 0x10, 0, kForever), alloc(2, 3, 0x60000, 0x100, 1, 2)},
       "live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 3: 0x60000..0x60100 at phases 1..2 "
       "and 0x600ff..0x6010f at phases 0..18446744073709551615"},
      {"the lower neighbour is named when both conflict",
       {alloc(1, 0, 0x60000, 0x80, 0, 9), alloc(2, 0, 0x60100, 0x80, 0, 9),
        alloc(3, 0, 0x60040, 0x100, 3, 4)},
       "live tensors 3 (Home; ) and 1 (Home; ) overlap on tile 0: 0x60040..0x60140 at phases 3..4 "
       "and 0x60000..0x60080 at phases 0..9"},
      {"a permanent allocation conflicts with any later one",
       {alloc(1, 0, 0x60000, 0x100, 0, kForever), alloc(2, 0, 0x600F0, 0x20, 1000, 1001)},
       "live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x600f0..0x60110 at phases "
       "1000..1001 and 0x60000..0x60100 at phases 0..18446744073709551615"},
      {"staging areas take part",
       {alloc(1, 0, 0x50000, 0x100, 3, 4, Kind::ExchangeStaging{3}),
        alloc(2, 0, 0x50080, 0x100, 3, 4, Kind::ExchangeStaging{3})},
       "live tensors 2 (ExchangeStaging { phase: 3 }; ) and 1 (ExchangeStaging { phase: 3 }; ) "
       "overlap on tile 0: 0x50080..0x50180 at phases 3..4 and 0x50000..0x50100 at phases 3..4"},
      {"lower tiles are reported first",
       {alloc(1, 2, 0x60000, 0x100, 0, 1), alloc(2, 2, 0x60000, 0x100, 0, 1),
        alloc(3, 1, 0x60000, 0x100, 5, 6), alloc(4, 1, 0x60000, 0x100, 5, 6)},
       "live tensors 4 (Home; ) and 3 (Home; ) overlap on tile 1: 0x60000..0x60100 at phases 5..6 "
       "and 0x60000..0x60100 at phases 5..6"},
      {"earlier phases are reported first",
       {alloc(1, 0, 0x60000, 0x100, 7, 8), alloc(2, 0, 0x60000, 0x100, 7, 8),
        alloc(3, 0, 0x70000, 0x100, 2, 3), alloc(4, 0, 0x70000, 0x100, 2, 3)},
       "live tensors 4 (Home; ) and 3 (Home; ) overlap on tile 0: 0x70000..0x70100 at phases 2..3 "
       "and 0x70000..0x70100 at phases 2..3"},
  };
  // Each row runs with the default four tiles and no phases.
  for (const Case& c : cases) check(c);
}

// An alias may overlap its source's bytes, but only if it lies wholly inside a Home or HomeAlias
// allocation of the source tensor. That allocation must be on the same tile and cover both the
// alias's bytes and its phases.
TEST(ValidateAllocations, AliasesMustLieInsideTheirSource) {
  // The source's home on tile 2: bytes 0x60000..0x60100, phases 2..8.
  const Allocation source_home = alloc(1, 2, 0x60000, 0x100, 2, 8);
  // Same tensor on another tile; it appears in the "global" part of messages but never backs a
  // tile-2 alias.
  const Allocation elsewhere = alloc(1, 0, 0x70000, 0x100, 0, kForever);
  // A staging copy of the source; the cases show it never backs an alias, even on its own tile.
  const Allocation staged = alloc(1, 3, 0x50000, 0x100, 1, 2, Kind::ExchangeStaging{1});
  // Shared alias kind pointing at tensor 1.
  const Kind view = Kind::HomeAlias{TensorId{1}};
  // Failure messages list the source's allocations twice: those on the alias's tile ("local"),
  // then all of them ("global"). Aliases are checked in list order together with placement, not
  // after it. An alias with equal from and until is skipped. A tensor cannot back its own alias.
  const Case cases[] = {
      {"inside bytes and lifetime, although the bytes overlap",
       {source_home, alloc(5, 2, 0x60080, 0x80, 2, 8, view)},
       nullptr},
      {"the alias may come before its source in the list",
       {alloc(5, 2, 0x60080, 0x80, 3, 4, view), source_home},
       nullptr},
      {"an alias backs an alias of its own tensor",
       {alloc(0, 2, 0x60000, 0x200, 0, kForever),
        alloc(1, 2, 0x60000, 0x100, 2, 8, Kind::HomeAlias{TensorId{0}}),
        alloc(6, 2, 0x60000, 0x40, 3, 4, view)},
       nullptr},
      {"a source with no allocation at all",
       {alloc(5, 2, 0x61000, 0x100, 0, 1, Kind::HomeAlias{TensorId{9}})},
       "tensor 5 alias 0x61000..0x61100@0..1 on tile 2 is not backed by source tensor 9 (local: ; "
       "global: )"},
      {"starts one phase before its source",
       {source_home, elsewhere, staged, alloc(5, 2, 0x60000, 0x10, 1, 8, view)},
       "tensor 5 alias 0x60000..0x60010@1..8 on tile 2 is not backed by source tensor 1 (local: "
       "0x60000..0x60100@2..8 Home; global: tile2:0x60000..0x60100@2..8 Home, "
       "tile0:0x70000..0x70100@0..18446744073709551615 Home, tile3:0x50000..0x50100@1..2 "
       "ExchangeStaging { phase: 1 })"},
      {"starts one byte before its source",
       {source_home, alloc(5, 2, 0x5FFFF, 0x10, 2, 8, view)},
       "tensor 5 alias 0x5ffff..0x6000f@2..8 on tile 2 is not backed by source tensor 1 (local: "
       "0x60000..0x60100@2..8 Home; global: tile2:0x60000..0x60100@2..8 Home)"},
      {"outlives its source by one phase",
       {source_home, alloc(5, 2, 0x60000, 0x10, 2, 9, view)},
       "tensor 5 alias 0x60000..0x60010@2..9 on tile 2 is not backed by source tensor 1 (local: "
       "0x60000..0x60100@2..8 Home; global: tile2:0x60000..0x60100@2..8 Home)"},
      {"an unbacked alias is reported before a later allocation off the schedule",
       {alloc(5, 2, 0x61000, 0x100, 0, 1, Kind::HomeAlias{TensorId{9}}), alloc(6, 4, 0, 1, 0, 1)},
       "tensor 5 alias 0x61000..0x61100@0..1 on tile 2 is not backed by source tensor 9 (local: ; "
       "global: )"},
      {"extends one byte past its source",
       {source_home, alloc(5, 2, 0x60080, 0x81, 2, 8, view)},
       "tensor 5 alias 0x60080..0x60101@2..8 on tile 2 is not backed by source tensor 1 (local: "
       "0x60000..0x60100@2..8 Home; global: tile2:0x60000..0x60100@2..8 Home)"},
      {"a staging copy is not a home",
       {staged, alloc(5, 3, 0x50000, 0x10, 1, 2, view)},
       "tensor 5 alias 0x50000..0x50010@1..2 on tile 3 is not backed by source tensor 1 (local: ; "
       "global: tile3:0x50000..0x50100@1..2 ExchangeStaging { phase: 1 })"},
      {"an empty alias is not checked", {alloc(5, 3, 0x50000, 0x10, 4, 4, view)}, nullptr},
      {"a tensor cannot back itself",
       {alloc(5, 1, 0x60000, 0x100, 0, kForever, Kind::HomeAlias{TensorId{5}}),
        alloc(6, 1, 0x60000, 0x100, 0, kForever)},
       "tensor 5 alias 0x60000..0x60100@0..18446744073709551615 on tile 1 is not backed by source "
       "tensor 5 (local: "
       "0x60000..0x60100@0..18446744073709551615 HomeAlias { source: TensorId(5) }; global: "
       "tile1:0x60000..0x60100@0..18446744073709551615 HomeAlias { source: TensorId(5) })"},
  };
  // Each row runs with the default four tiles.
  for (const Case& c : cases) check(c);
}

// An overlap message lists, per tensor, its uses as phase:operation:role, taken from compute
// commands that read or write it.
TEST(ValidateAllocations, OverlapMessagesNameAtMostThreeUsesOfEachTensor) {
  std::vector<Phase> phases;
  // Phase 0 moves tensor 1 in an exchange; the expected text shows no phase-0 use, so transfers
  // are not listed.
  phases.emplace_back(Phase::Exchange{{Transfer{0, 1, TensorId{1}, 64}}});
  phases.emplace_back(Phase::Compute{
      OpId{1},
      {command(9, {TensorId{1}, TensorId{2}}, "gemm_f32_init_small_rows", "blocked-gemm")}});
  phases.emplace_back(Phase::Exchange{});
  // Phase 3 reads tensor 2 twice in one command, which yields a single use. Tensor 1 gets a fourth
  // use here (gelu's output), which the message drops.
  phases.emplace_back(Phase::Compute{
      OpId{3},
      {command(1, {TensorId{2}, TensorId{2}}, "gemm_f32_accumulate_large_rows", "blocked-gemm"),
       command(7, {TensorId{1}}, "copy_u64", std::string("output-wave-0-rows-0..13")),
       command(1, {}, "gelu_c16_to_a8", std::string("layer-2"))}});
  const Case c{
      "usage lists",
      {alloc(1, 0, 0x60000, 0x100, 0, kForever), alloc(2, 0, 0x600F0, 0x100, 0, kForever),
       alloc(8, 0, 0x61000, 0x100, 0, kForever), alloc(4, 0, 0x61000, 0x100, 0, kForever)},
      "live tensors 2 (Home; 1:gemm_f32_init_small_rows:blocked-gemm, "
      "3:gemm_f32_accumulate_large_rows:blocked-gemm) and 1 (Home; "
      "1:gemm_f32_init_small_rows:blocked-gemm, 3:gemm_f32_accumulate_large_rows:blocked-gemm, "
      "3:copy_u64:output-wave-0-rows-0..13) overlap on tile 0: 0x600f0..0x601f0 at phases "
      "0..18446744073709551615 and 0x60000..0x60100 at phases 0..18446744073709551615"};
  // The phases are passed so the usage lists can be filled in.
  check(c, phases);
}

}  // namespace
}  // namespace qel_compiler
