/*
 * Tests the code-generation steps of packaging, first on small hand-built tiles and then on the
 * default network. relocated_generation_pass and final_generation_pass must produce programs of
 * the size emit_program first measured. image_regions_for_tiles and check_generated_overlaps keep
 * images and allocations clear of everything a tile holds, and log_largest_generated_program
 * reports a single tile. A full PackagingPipeline run is then watched stage by stage through its
 * observer, and its tables are checked against each other once the final pass is done.
 */
#include "code_generation_passes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "packaging_pipeline.hpp"
#include "qel_compiler/schedule.hpp"
#include "qel_compiler_testing/default_mlp.hpp"
#include "qel_runtime/address.hpp"
#include "qel_runtime_testing/default_mlp_graph.hpp"
#include "qel_runtime_testing/standin_kernels.hpp"
#include "qel_support_testing/captured_log.hpp"
#include "static_codegen_fixture.hpp"

namespace {

using namespace qel_runtime;
using namespace codegen_fixture;
using Bytes = std::vector<std::uint8_t>;

// Builds a zero-filled image of `bytes` bytes at base, with one segment covering it. Every symbol
// that placeholder_symbols lists for a one-GEMM program gets the address base + 0x10 (the listed
// address is ignored), so each symbol lookup in the passes succeeds.
SharedImage image_with_every_symbol(std::uint32_t base, std::size_t bytes = 0x40) {
  qel_elf::LinkedImage image;
  image.base = base;
  image.bytes.assign(bytes, 0);
  image.segments = {{.address = base, .offset = 0, .size = bytes}};
  for (const auto& [name, address] : placeholder_symbols(program({compute("gemm", 0, {})}))) {
    image.symbols.emplace(name, base + 0x10);
  }
  return std::make_shared<const qel_elf::LinkedImage>(std::move(image));
}

// Exchange plans with only their address list and end set; all other fields keep their defaults.
TileExchangePlans plans_ending_at(std::uint32_t end, std::vector<std::uint32_t> addresses = {}) {
  TileExchangePlans plans;
  plans.addresses = std::move(addresses);
  plans.end = end;
  return plans;
}

// One tile: an exchange and a GEMM step, its row at the plan area's start.
struct OneTile {
  std::vector<qel_compiler::LoweredTileProgram> programs = {
      program({exchange(), compute("gemm", 0x60000, {0x61000})}, 0)};
  // The log test below reports 0x40 exchange-plan bytes for this plan, which ends at 0x58040.
  std::vector<TileExchangePlans> plans = {plans_ending_at(0x58040, {0x58000})};
  CodeGenerationInputs inputs() const { return {.programs = programs, .exchange_plans = plans}; }
};

TEST(GenerationPasses, EachPassMustKeepTheSizeOfThePassBefore) {
  const OneTile tile;
  const std::vector<SharedImage> images = {image_with_every_symbol(0x60000)};
  // The first pass measures tile 0's program; its byte count is the size every later pass must
  // keep.
  const auto measured = emit_program(tile.inputs(), 0, placeholder_symbols(tile.programs[0]), 0);
  ASSERT_TRUE(measured) << measured.error().message();
  const auto size = static_cast<std::uint32_t>(measured->size());

  // The relocated pass is given each tile's expected size, and a size 4 bytes off is refused.
  const std::uint32_t same[] = {size};
  const auto relocated = relocated_generation_pass(tile.inputs(), images, same);
  ASSERT_TRUE(relocated) << relocated.error().message();
  const std::uint32_t other[] = {size + 4};
  const auto grown = relocated_generation_pass(tile.inputs(), images, other);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message(), "generated program size changed after static-data relocation");

  // The final pass takes the program bases and the relocated programs, and it fails with its own
  // message, naming the placement step, when the program it generates differs in length from the
  // one passed in.
  const std::uint32_t bases[] = {0x5c000};
  const auto final_programs = final_generation_pass(tile.inputs(), images, bases, *relocated);
  ASSERT_TRUE(final_programs) << final_programs.error().message();
  EXPECT_EQ((*final_programs)[0].size(), size);
  const std::vector<Bytes> longer = {Bytes(size + 4)};
  const auto changed = final_generation_pass(tile.inputs(), images, bases, longer);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "generated program size changed after executable placement");
}

TEST(GenerationPasses, AFinalImageWithoutACalledKernelFailsInTheCodeGenerator) {
  const OneTile tile;
  qel_elf::LinkedImage image = *image_with_every_symbol(0x60000);
  // Without the symbol the relocated pass fails with the symbol's name; sizes holds 0, which would
  // not match, so the lookup fails before any size comparison.
  image.symbols.erase("qel_stack_gemm");
  const std::vector<SharedImage> images = {std::make_shared<const qel_elf::LinkedImage>(image)};
  const std::uint32_t sizes[] = {0};
  const auto failed = relocated_generation_pass(tile.inputs(), images, sizes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "static runtime has no qel_stack_gemm symbol");
}

TEST(ImageRegions, EverythingTheTileHoldsStaysOutAndAnOverflowIsRefused) {
  const OneTile tile;
  // Tile 0 holds an allocation at 0x70000..0x70010, host runtime at 0x58040..0x58720, template
  // data at 0x64010..0x64020 and a 0x4010-byte program at 0x5c000, which ends at 0x60010.
  const std::vector<std::vector<AddressRange>> allocations = {{{0x70000, 0x70010}}};
  const std::vector<std::vector<AddressRange>> host = {{{0x58040, 0x58720}}};
  const std::vector<std::vector<AddressRange>> templates = {{{0x64010, 0x64020}}};
  const std::vector<Bytes> programs = {Bytes(0x4010)};
  const std::uint32_t bases[] = {0x5c000};
  const auto regions = image_regions_for_tiles(allocations, tile.programs, tile.plans, host,
                                               templates, bases, programs);
  ASSERT_TRUE(regions) << regions.error().message();
  // The regions start at the ends of occupied ranges rounded up to 0x4000: the template data's end
  // 0x64020 becomes 0x68000, and the allocation's end 0x70010 becomes 0x74000. The first region
  // stops at the allocation's start.
  EXPECT_EQ((*regions)[0], (std::vector<AddressRange>{{0x68000, 0x70000}, {0x74000, 0x80000}}));

  // 0xfffff000 + 0x4010 is 0x100003010, past 32 bits, so the program's end is refused.
  const std::uint32_t high[] = {0xfffff000};
  const auto overflow = image_regions_for_tiles(allocations, tile.programs, tile.plans, host,
                                                templates, high, programs);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "generated program address overflow");
}

// Tile 0: plan area to 0x59000, program 0x5c000..0x5c100, support segment 0x60000..0x60200,
// host runtime 0x59000..0x596e0, template data 0x4c018..0x4c100.
TEST(OverlapCheck, EveryPlacedRangeAgainstEveryAllocation) {
  using qel_compiler::AllocationKind;
  const std::vector<TileExchangePlans> plans = {plans_ending_at(0x59000)};
  const std::uint32_t bases[] = {0x5c000};
  const std::vector<Bytes> generated = {Bytes(0x100)};
  const std::vector<SharedImage> images = {image_with_every_symbol(0x60000, 0x200)};
  const std::vector<std::vector<AddressRange>> host = {{{0x59000, 0x596e0}}};
  const std::vector<std::vector<AddressRange>> templates = {{{0x4c018, 0x4c100}}};

  // Each expected message is one of these prefixes followed by the allocation's own range; the
  // plan area is reported from 0x58000 up to the plans' end, 0x59000.
  const std::string plan_area = "static runtime 0x58000..0x59000 overlaps tensor 4 on tile 0 at ";
  const std::string segment =
      "support image segment 0x60000..0x60200 overlaps tensor 4 on tile 0 at ";
  const std::string control = "control program 0x5c000..0x5c100 overlaps tensor 4 on tile 0 at ";
  const std::string host_runtime =
      "host runtime range 0x59000..0x596e0 overlaps tensor 4 on tile 0 at ";
  const std::string records =
      "template record range 0x4c018..0x4c100 overlaps tensor 4 on tile 0 at ";
  // The host phase scratch appears in no argument. The cases show that homes and aliases in it
  // conflict, while exchange staging may sit there.
  const std::string scratch = "host phase scratch 0x50000..0x50164 overlaps tensor 4 on tile 0 at ";
  struct Case {
    const char* name;
    std::uint32_t address;
    std::uint32_t size;
    AllocationKind kind;
    std::string error;  // empty: no conflict
  };
  // Half-open ranges: an allocation ending exactly where the plan area starts (0x57000 + 0x1000)
  // passes, and a single byte at 0x5c0ff on the program fails. An end past 32 bits, 0xfffffff0 +
  // 0x20, gets its own overflow message.
  const Case cases[] = {
      {"ends where the plan area starts", 0x57000, 0x1000, AllocationKind::Home{}, ""},
      {"in the plan area", 0x58ff0, 0x20, AllocationKind::Home{}, plan_area + "0x58ff0..0x59010"},
      {"wholly inside the plan area", 0x58100, 0x20, AllocationKind::Home{},
       plan_area + "0x58100..0x58120"},
      {"ends where a support segment starts", 0x5ff00, 0x100, AllocationKind::Home{}, ""},
      {"only on a support segment", 0x601f0, 0x20, AllocationKind::Home{},
       segment + "0x601f0..0x60210"},
      {"on the program", 0x5c0fc, 4, AllocationKind::Home{}, control + "0x5c0fc..0x5c100"},
      {"on the program's last byte", 0x5c0ff, 1, AllocationKind::Home{},
       control + "0x5c0ff..0x5c100"},
      {"after the program", 0x5c100, 0x10, AllocationKind::Home{}, ""},
      {"on the host runtime", 0x596d0, 0x10, AllocationKind::ExchangeStaging{3},
       host_runtime + "0x596d0..0x596e0"},
      {"on template data", 0x4c0f0, 0x10, AllocationKind::Home{}, records + "0x4c0f0..0x4c100"},
      {"a home on the command word", 0x50160, 4, AllocationKind::Home{},
       scratch + "0x50160..0x50164"},
      {"an alias on a packet slot", 0x50000, 8, AllocationKind::HomeAlias{},
       scratch + "0x50000..0x50008"},
      {"staging lives only inside its exchange", 0x50000, 0x1000,
       AllocationKind::ExchangeStaging{2}, ""},
      {"a home after the command word", 0x50164, 4, AllocationKind::Home{}, ""},
      {"an empty home in the scratch", 0x50010, 0, AllocationKind::Home{}, ""},
      {"an end beyond 32 bits", 0xfffffff0, 0x20, AllocationKind::Home{},
       "allocation address overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One allocation per case, of tensor 4 on tile 0, which is why every message names both.
    const qel_compiler::Allocation allocations[] = {{.tensor = qel_compiler::TensorId{4},
                                                     .tile = 0,
                                                     .address = c.address,
                                                     .size = c.size,
                                                     .kind = c.kind}};
    const auto checked =
        check_generated_overlaps(allocations, plans, bases, generated, images, host, templates);
    // An empty expected message means the check must pass.
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

TEST(LargestProgramEvent, TheLastOfTheLongestWithItsBreakdownOrItsTemplates) {
  const OneTile one;
  // The same program on tiles 0, 1 and 2; only tile 0's plans carry a template, named "first".
  std::vector<qel_compiler::LoweredTileProgram> programs = {one.programs[0], one.programs[0],
                                                            one.programs[0]};
  programs[1].tile = 1;
  programs[2].tile = 2;
  std::vector<TileExchangePlans> plans(3, one.plans[0]);
  plans[0].templates.resize(1);
  plans[0].templates[0].name = "first";
  // Tile 1's host ranges are 0x20 and 0xc bytes long, which the breakdown sums to
  // host_plan_and_state_bytes 0x2c.
  const std::vector<std::vector<AddressRange>> host = {
      {}, {{0x58040, 0x58060}, {0x5c100, 0x5c10c}}, {}};
  const std::vector<SharedImage> images(3, image_with_every_symbol(0x60000, 0x80));
  // First call: tiles 0 and 1 tie at 0x200 bytes, and the breakdown names tile 1, so the last of
  // the longest wins; tile 1 has no template, so a breakdown is logged. Second call: tile 0 alone
  // is longest at 0x300 and has a template, so the templates record is logged instead. The empty
  // call logs neither.
  const std::vector<Bytes> programs_bytes = {Bytes(0x200), Bytes(0x200), Bytes(0x100)};

  const qel_support_testing::CapturedLog log("info");
  log_largest_generated_program(programs, plans, host, images, programs_bytes);
  const std::vector<Bytes> first_longest = {Bytes(0x300), Bytes(0x200), Bytes(0x100)};
  log_largest_generated_program(programs, plans, host, images, first_longest);
  log_largest_generated_program({}, {}, {}, {}, {});

  const auto breakdown = log.fields_of("largest generated tile program breakdown");
  ASSERT_EQ(breakdown.size(), 1u);
  EXPECT_EQ(breakdown[0]["logical_tile"], 1);
  EXPECT_EQ(breakdown[0]["generated_bytes"], 0x200);
  EXPECT_EQ(breakdown[0]["generated_fused_runs"], 0);
  EXPECT_EQ(breakdown[0]["support_image_bytes"], 0x80);
  EXPECT_EQ(breakdown[0]["exchange_plan_bytes"], 0x40);
  EXPECT_EQ(breakdown[0]["host_plan_and_state_bytes"], 0x2c);
  // This field is only checked to be below the program's 0x200 bytes.
  EXPECT_LT(breakdown[0]["generated_host_and_control_bytes"], 0x200);

  const auto templated = log.fields_of("largest generated tile program uses static templates");
  ASSERT_EQ(templated.size(), 1u);
  // The template names come as a JSON array rendered into a string. Instances and record bytes are
  // 0 because the template was given only a name, and tile 0 has no host ranges.
  EXPECT_EQ(templated[0],
            nlohmann::json({{"message", "largest generated tile program uses static templates"},
                            {"logical_tile", 0},
                            {"generated_bytes", 0x300},
                            {"template_names", "[\"first\"]"},
                            {"template_instances", 0},
                            {"template_record_bytes", 0},
                            {"support_image_bytes", 0x80},
                            {"exchange_plan_bytes", 0x40},
                            {"host_plan_and_state_bytes", 0}}));
}

// What the pipeline's observer saw of one packaging run of the default network.
struct ObservedRun {
  // Stages in the order the observer was called.
  std::vector<PackagingStage> stages;
  // Set at FirstPass: every tile has provisional host and exchange plans, and no host plan holds
  // ordinary data objects yet.
  bool provisional_plans_before_placement = false;
  // Set at Placement: the planned vectors are empty and the placed tables hold one host plan and
  // one exchange plan per tile.
  bool provisional_plans_taken_by_placement = false;
};

// Checks every tile's tables once the final pass is done: the three passes agree on the size,
// the final image lies in its regions clear of the program, the completion word lies in the
// synchronisation area's own host runtime range and template data keeps clear of that runtime.
void check_final_tables(const PackagingTables& tables) {
  const auto& first = tables.first;
  const auto& placed = tables.placed;
  const auto& second = tables.second;
  const std::size_t tiles = tables.planned.programs.size();
  ASSERT_EQ(tables.generated.size(), tiles);
  for (std::size_t i = 0; i < tiles; ++i) {
    // Both the second pass's preliminary programs and the final programs must match the sizes the
    // first pass measured.
    ASSERT_EQ(second.preliminary_generated[i].size(), first.program_sizes[i]) << "tile " << i;
    ASSERT_EQ(tables.generated[i].size(), first.program_sizes[i]) << "tile " << i;
    const auto& image = *second.final_links.images[i];
    // The program occupies [base, base + size); each final image segment must stay clear of it and
    // fit wholly inside one of the tile's image regions.
    const AddressRange program{second.program_bases[i],
                               second.program_bases[i] + first.program_sizes[i]};
    for (const auto& segment : image.segments) {
      const auto end = static_cast<std::uint32_t>(segment.address + segment.size);
      ASSERT_FALSE(ranges_overlap(segment.address, end, program.start, program.end)) << i;
      ASSERT_TRUE(std::ranges::any_of(
          second.image_regions[i],
          [&](const AddressRange& r) { return r.start <= segment.address && end <= r.end; }))
          << "tile " << i;
    }
    // The completion word shares its address with the worker synchronisation word, and the 0x6e0
    // bytes starting there must lie within one host runtime range.
    const auto completion = placed.host_runtime.completion_addresses[i];
    ASSERT_EQ(completion, placed.host_runtime.worker_sync_addresses[i]);
    const auto& ranges = placed.host_runtime.host_runtime_ranges[i];
    ASSERT_TRUE(std::ranges::any_of(ranges,
                                    [&](const AddressRange& r) {
                                      return r.start <= completion && completion + 0x6e0 <= r.end;
                                    }))
        << "tile " << i;
    // After placement each tile's host plan holds exactly one ordinary data object, where at
    // FirstPass there were none.
    ASSERT_EQ(placed.host_runtime.host_plans[i].ordinary_data_objects.size(), 1u);
    for (const auto& record : placed.template_record_ranges[i]) {
      ASSERT_FALSE(std::ranges::any_of(ranges,
                                       [&](const AddressRange& r) {
                                         return ranges_overlap(record.start, record.end, r.start,
                                                               r.end);
                                       }))
          << "tile " << i;
    }
  }
  // Each distinct preliminary image corresponds to one cache entry, so tiles with the same link
  // share one image object. Fewer final links than tiles means some tiles reuse a final link.
  std::set<const qel_elf::LinkedImage*> distinct;
  for (const auto& image : first.preliminary.images) distinct.insert(image.get());
  EXPECT_EQ(distinct.size(), first.preliminary.cache.size());
  EXPECT_LT(second.final_links.cache.size(), tiles);
  std::printf("distinct links: %zu preliminary, %zu final, for %zu tiles\n",
              first.preliminary.cache.size(), second.final_links.cache.size(), tiles);
}

// The default network with the stand-in kernels, linked for real, with its host transfers,
// without any and with a template, as the packaging pipeline runs it: the observer sees every
// stage in order, the provisional plans until placement takes them over, and tables that agree
// with each other once the final pass is done.
TEST(DefaultNetwork, ThreePassesOfEqualLengthOnEveryTile) {
  const auto& with_host = qel_runtime_testing::default_mlp_graph();
  const auto& programs = qel_compiler_testing::default_mlp_programs();
  const auto& objects = qel_runtime_testing::standin_kernel_objects();
  ASSERT_TRUE(with_host && programs) << "the default network did not plan";
  ASSERT_TRUE(objects) << objects.error().message();
  // This graph keeps only the schedule, so it has no host inputs or outputs.
  ExecutableGraph without_host;
  without_host.schedule = with_host->schedule;
  // The first seven layers as the instances of one template.
  std::vector<IndexRange> layers;
  // Seven index ranges of 66 each, [0, 66) up to [396, 462), given as the instances of one
  // template named "layer".
  for (std::uint64_t l = 0; l < 7; ++l) layers.push_back({66 * l, 66 * (l + 1)});
  const StaticTemplateRegion layer_template[] = {{"layer", layers}};
  struct Case {
    const char* name;
    const ExecutableGraph& graph;
    std::span<const StaticTemplateRegion> templates;
  };
  const Case cases[] = {{"with host transfers", *with_host, {}},
                        {"without host transfers", without_host, {}},
                        {"with a layer template", *with_host, layer_template}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const qel_support_testing::CapturedLog log("info");
    // The pipeline takes the graph, the compiled kernel objects, the lowered programs and the
    // case's template regions; run is called on an rvalue, hence std::move.
    PackagingPipeline pipeline(c.graph, *objects,
                               {.lowered_programs = *programs, .template_regions = c.templates});
    ObservedRun observed;
    // The observer is called with each stage and the tables as they stand at that stage; it
    // records the order and checks the tables at three stages.
    pipeline.observe([&](PackagingStage stage, const PackagingTables& tables) {
      observed.stages.push_back(stage);
      const std::size_t tiles = tables.planned.programs.size();
      if (stage == PackagingStage::FirstPass) {
        observed.provisional_plans_before_placement =
            tables.planned.tile_host_plans.size() == tiles &&
            tables.planned.tile_exchange_plans.size() == tiles &&
            std::ranges::all_of(tables.planned.tile_host_plans, [](const TileHostPlans& p) {
              return p.ordinary_data_objects.empty();
            });
      }
      if (stage == PackagingStage::Placement) {
        observed.provisional_plans_taken_by_placement =
            tables.planned.tile_host_plans.empty() && tables.planned.tile_exchange_plans.empty() &&
            tables.placed.host_runtime.host_plans.size() == tiles &&
            tables.placed.tile_exchange_plans.size() == tiles;
      }
      // An ASSERT failure inside check_final_tables returns only from that function, but the test
      // is still marked failed.
      if (stage == PackagingStage::FinalPassAndOverlapCheck) check_final_tables(tables);
    });
    const auto app = std::move(pipeline).run();
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_EQ(observed.stages,
              (std::vector<PackagingStage>{
                  PackagingStage::Plan, PackagingStage::FirstPass, PackagingStage::Placement,
                  PackagingStage::SecondPassAndFinalLink, PackagingStage::FinalPassAndOverlapCheck,
                  PackagingStage::Assembly}));
    EXPECT_TRUE(observed.provisional_plans_before_placement);
    EXPECT_TRUE(observed.provisional_plans_taken_by_placement);
    // With a template, the largest program is reported through the templates message and the
    // record-set message instead of the breakdown; the packed host runtime is logged once in every
    // case.
    const bool templates = !c.templates.empty();
    EXPECT_EQ(log.fields_of("largest generated tile program breakdown").size(),
              templates ? 0u : 1u);
    EXPECT_EQ(log.fields_of("largest generated tile program uses static templates").size(),
              templates ? 1u : 0u);
    EXPECT_EQ(log.fields_of("largest static template record set").size(), templates ? 1u : 0u);
    EXPECT_EQ(log.fields_of("packed segmented host runtime").size(), 1u);
  }
}

}  // namespace
