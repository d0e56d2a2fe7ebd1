/*
 * Tests the helpers that decide which symbols each tile's support image keeps and then link those
 * images. runtime_symbols chooses runtime routines from the profiling and template flags.
 * tile_retained_symbols merges these with a tile's kernels into a sorted list. placeholder_symbols
 * maps names to an entry address. The link tests share the objects from objects() and check four
 * things: tiles with equal retained lists share one cached image, final links also key on regions,
 * an empty region list is refused, and a link error ends the pass with a message.
 */
#include "support_image_links.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qel_runtime/static_runtime.hpp"
#include "qel_runtime_testing/standin_kernels.hpp"
#include "static_codegen_fixture.hpp"

namespace {

using namespace qel_runtime;
using namespace codegen_fixture;
using Strings = std::vector<std::string>;

// If the build fails, this records a non-fatal failure and returns a static empty list. The link
// tests still run and report their own errors instead of dereferencing a failed result.
const std::vector<std::vector<std::uint8_t>>& objects() {
  const auto& built = qel_runtime_testing::standin_kernel_objects();
  if (!built) ADD_FAILURE() << built.error().message();
  static const std::vector<std::vector<std::uint8_t>> none;
  return built ? *built : none;
}

TEST(RuntimeSymbols, AlwaysRetainedThenSamplingThenTemplatePatch) {
  const Strings always = {"qel_stack_static_worker_barrier", "qel_stack_static_complete",
                          "qel_stack_static_host_run", "qel_stack_static_repeat_call"};
  const Strings sampling = {"qel_stack_static_sample_cycle", "qel_stack_static_sample_cycle_next"};
  const std::string patch = "qel_stack_static_template_patch";
  struct Case {
    bool profiling;
    bool templates;
    Strings tail;
  };
  // Each tail follows the four routines kept in every case. When both flags are set, the sampling
  // pair comes before the template patch.
  const Case cases[] = {
      {false, false, {}},
      {true, false, sampling},
      {false, true, {patch}},
      {true, true, {sampling[0], sampling[1], patch}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "profiling " << c.profiling << " templates " << c.templates);
    Strings expected = always;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(runtime_symbols(c.profiling, c.templates), expected);
  }
}

TEST(TileRetainedSymbols, SortedWithEachKernelOnceAndTheRunRoutineOnlyWithRuns) {
  // gemm_b appears twice at different addresses but is expected only once. Kernel names gain the
  // qel_stack_ prefix and sort together with the runtime routines. With runs off, the exchange and
  // idle entries add nothing.
  const auto tile = program({compute("gemm_b", 0x60000, {}), exchange(),
                             compute("gelu", 0x60000, {}), compute("gemm_b", 0x61000, {}), idle()});
  const auto runtime = runtime_symbols(false, false);
  EXPECT_EQ(tile_retained_symbols(runtime, tile, false),
            (Strings{"qel_stack_gelu", "qel_stack_gemm_b", "qel_stack_static_complete",
                     "qel_stack_static_host_run", "qel_stack_static_repeat_call",
                     "qel_stack_static_worker_barrier"}));
  // Turning runs on adds the exchange compute run routine exactly once, and the list stays sorted.
  const auto with_runs = tile_retained_symbols(runtime, tile, true);
  EXPECT_EQ(std::ranges::count(with_runs, "qel_stack_static_exchange_compute_run"), 1);
  EXPECT_TRUE(std::ranges::is_sorted(with_runs));

  // Template routines are kept by every tile once there are template regions, with or without
  // a template of its own.
  const auto bare = tile_retained_symbols(runtime_symbols(true, true), program({idle()}), false);
  EXPECT_EQ(std::ranges::count(bare, "qel_stack_static_template_patch"), 1);
  EXPECT_EQ(std::ranges::count(bare, "qel_stack_static_sample_cycle_next"), 1);
}

TEST(PlaceholderSymbols, EveryRoutineAndTheTilesKernelsAtTheEntryCode) {
  const auto symbols = placeholder_symbols(program({compute("gemm", 0x60000, {}), idle()}));
  // One compute kernel gives every runtime routine plus a single kernel symbol, and all of them
  // sit at 0x4c010.
  EXPECT_EQ(symbols.size(), kRuntimeRoutineSymbols.size() + 1);
  for (const auto name : kRuntimeRoutineSymbols) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(symbols.contains(name));
    EXPECT_EQ(symbols.find(name)->second, 0x4c010u);
  }
  EXPECT_EQ(symbols.at("qel_stack_gemm"), 0x4c010u);
}

// Three tiles, two retained lists: the links of real objects are made once per list, and every
// retained symbol has an address in the image.
TEST(SupportImageLinks, OnePreliminaryLinkPerRetainedListWithEveryRetainedSymbol) {
  const auto runtime = runtime_symbols(false, false);
  const auto gemm = program({compute("gemm_f32_init_small_rows", 0x60000, {})});
  const auto gelu = program({compute("gelu_c16_to_a8", 0x60000, {})});
  const std::vector<RetainedSymbols> retained = {tile_retained_symbols(runtime, gemm, false),
                                                 tile_retained_symbols(runtime, gelu, false),
                                                 tile_retained_symbols(runtime, gemm, false)};
  // Tiles 0 and 2 have equal lists, so only two links are cached and those tiles share one image
  // pointer. Tile 1 lacks the gemm kernel.
  const auto links = link_preliminary_images(objects(), retained);
  ASSERT_TRUE(links) << links.error().message();
  EXPECT_EQ(links->cache.size(), 2u);
  ASSERT_EQ(links->images.size(), 3u);
  EXPECT_EQ(links->images[0], links->images[2]);
  EXPECT_NE(links->images[0], links->images[1]);
  for (std::size_t i = 0; i < retained.size(); ++i) {
    const auto& image = *links->images[i];
    EXPECT_EQ(image.segments.front().address, 0x4c010u);
    for (const auto& name : retained[i]) EXPECT_TRUE(image.symbols.contains(name)) << name;
  }
  EXPECT_FALSE(links->images[1]->symbols.contains("qel_stack_gemm_f32_init_small_rows"));
}

TEST(SupportImageLinks, FinalLinksKeyedByRegionsAndList) {
  const auto retained =
      tile_retained_symbols(runtime_symbols(false, false), program({idle()}), false);
  const std::vector<RetainedSymbols> lists(3, retained);
  // Tiles 0 and 2 have the same single region. Tile 1 has two regions, so its image's first
  // segment starts at its first region, 0x60000.
  const std::vector<std::vector<AddressRange>> regions = {
      {{0x64000, 0x68000}}, {{0x60000, 0x64000}, {0x6c000, 0x70000}}, {{0x64000, 0x68000}}};
  const auto links = link_final_images(objects(), lists, regions);
  ASSERT_TRUE(links) << links.error().message();
  EXPECT_EQ(links->cache.size(), 2u);
  EXPECT_EQ(links->images[0], links->images[2]);
  EXPECT_EQ(links->images[0]->segments.front().address, 0x64000u);
  EXPECT_EQ(links->images[1]->segments.front().address, 0x60000u);

  // One tile with no region makes the whole call fail, even though tile 0 has a valid region.
  const std::vector<std::vector<AddressRange>> none = {{{0x64000, 0x68000}}, {}, {}};
  const auto refused = link_final_images(objects(), lists, none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "tile has no executable region");
}

TEST(SupportImageLinks, ALinkErrorEndsThePass) {
  // The kernel name has no matching object, so linking fails and the error message must name the
  // missing symbol.
  const std::vector<RetainedSymbols> lists = {{"qel_stack_no_such_kernel"}};
  const auto links = link_preliminary_images(objects(), lists);
  ASSERT_FALSE(links);
  EXPECT_NE(links.error().message().find("qel_stack_no_such_kernel"), std::string::npos)
      << links.error().message();
}

}  // namespace
