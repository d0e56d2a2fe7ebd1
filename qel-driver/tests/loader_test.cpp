// The bootloader and application loader: bootloader files, the autoloader's writes, framing, and
// whole loads on the card model, whose tiles must end up holding exactly the package's images.
#include "qel_driver/loader.hpp"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qel_driver/card_interface.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_package/application.hpp"
#include "qel_standin/elf_writer.hpp"
#include "qel_support/tile_memory_map.hpp"
#include "sim_fixture.hpp"

namespace qel_driver {
namespace {

namespace ci = card_interface;
namespace tm = qel_support::tile_memory;
using qel_driver::testing::records_named;
using qel_driver::testing::SimDevice;

// Reads a 32-bit field through `read_u32`. Through `value()`, a refused read fails the test
// instead of yielding a number.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return read_u32(bytes, offset).value();
}

// One program segment: its load address, the bytes it carries in the file and its memory size.
// `nobits` gives it a section with a size but no file bytes.
struct SegmentSpec {
  std::uint32_t address;
  std::size_t file_bytes;
  std::uint32_t memory_size;
  bool nobits = false;
};

// An executable with one section per segment; file bytes count up from 1.
std::vector<std::uint8_t> bootloader_file(const std::vector<SegmentSpec>& specs) {
  qel_standin::ElfObject object;
  object.file_type = ET_EXEC;
  for (const SegmentSpec& spec : specs) {
    // Sections are named ".s0", ".s1" and so on, and are allocated and executable.
    qel_standin::ElfSection section{.name = ".s" + std::to_string(object.sections.size()),
                                    .flags = SHF_ALLOC | SHF_EXECINSTR};
    if (spec.nobits) {
      section.type = SHT_NOBITS;
      section.nobits_size = spec.memory_size;
    }
    // File bytes run 1, 2, 3 and so on, truncated to 8 bits. The tests rely on byte 0 being 1 and
    // byte 7 being 8.
    for (std::size_t i = 0; i < spec.file_bytes; ++i) {
      section.bytes.push_back(static_cast<std::uint8_t>(i + 1));
    }
    object.sections.push_back(section);
    // The segment names its section by the count after the push, so the first segment names
    // section 1. ELF reserves section index 0.
    object.segments.push_back({.section = static_cast<std::uint16_t>(object.sections.size()),
                               .address = spec.address,
                               .memory_size = spec.memory_size});
  }
  return qel_standin::write_elf32(object).value();
}

std::vector<std::uint8_t> standard_bootloader() {
  // 1024 bytes is exactly one KiB, so padding adds nothing.
  return bootloader_file({{tm::kBootloaderBase, 1024, 1024}});
}

// A package of `count` tiles on the first logical tiles of the card. Tile i's image starts at
// the secondary-loader address and has image_bytes(i) bytes that differ from tile to tile; its
// first word is 0, which the card does not execute, so every started tile stops right there.
qel_package::Application synthetic_application(
    std::size_t count, const std::function<std::size_t(std::size_t)>& image_bytes) {
  // Logical tile i is placed on the physical tile that `k730` maps it to.
  const auto topology = qel_exchange::Topology::k730();
  qel_package::Application application;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = image_bytes(i);
    std::vector<std::uint8_t> bytes(size);
    // Bytes 0 to 3 stay zero, which is the first word the card stops at. The `i * 13` term makes
    // images differ from tile to tile.
    for (std::size_t b = 4; b < size; ++b) bytes[b] = static_cast<std::uint8_t>(b * 7 + i * 13);
    const std::size_t blob = application.add_blob(std::move(bytes));
    // One segment per tile, at the entry code, with equal file and memory sizes.
    application.tiles.push_back(
        qel_package::TileImage{.physical_tile = topology.logical_to_physical[i],
                               .entry_point = tm::kEntryCode,
                               .segments = {{.address = tm::kEntryCode,
                                             .memory_size = static_cast<std::uint32_t>(size),
                                             .blob = blob,
                                             .file_size = static_cast<std::uint32_t>(size),
                                             .flags = 5}}});
  }
  return application;
}

// `create` keeps the single segment at the bootloader base that has memory, and pads it with zeros
// to a whole KiB: 1000 bytes become 1024. Anything over 4096 bytes is refused. Segments with zero
// memory or another address are skipped. A section that has memory but no file bytes is refused.
TEST(LoaderCreate, TakesTheOneBootloaderSegmentPaddedToWholeKib) {
  struct Case {
    const char* name;
    std::vector<SegmentSpec> segments;
    std::size_t padded;  // 0 when refused
    const char* message;
  };
  const Case cases[] = {
      {"1000 bytes", {{tm::kBootloaderBase, 1000, 1000}}, 1024, nullptr},
      {"4096 bytes", {{tm::kBootloaderBase, 4096, 4096}}, 4096, nullptr},
      {"4097 bytes",
       {{tm::kBootloaderBase, 4097, 4097}},
       0,
       "invalid device data: bootloader exceeds descriptor area"},
      {"empty section with memory",
       {{tm::kBootloaderBase, 0, 64, true}},
       0,
       "invalid device data: empty bootloader segment"},
      {"zero memory size is skipped",
       {{tm::kBootloaderBase, 0, 0}, {tm::kBootloaderBase, 8, 8}},
       1024,
       nullptr},
      {"other addresses are skipped",
       {{0x50000, 8, 8}, {tm::kBootloaderBase, 8, 8}},
       1024,
       nullptr},
      {"two bootloader segments",
       {{tm::kBootloaderBase, 8, 8}, {tm::kBootloaderBase, 8, 8}},
       0,
       "invalid device data: multiple bootloader load segments"},
      {"no bootloader segment",
       {{0x50000, 8, 8}},
       0,
       "invalid device data: missing bootloader segment"},
  };
  // One device serves all the cases and its trace is cleared once. The final check therefore shows
  // that no `create` call, accepted or refused, touched the card.
  SimDevice sim;
  sim.trace().clear_actions();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = bootloader_file(c.segments);
    auto loader = Loader::create(sim.device, file);
    if (c.message != nullptr) {
      ASSERT_FALSE(loader.has_value());
      EXPECT_EQ(loader.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(loader.has_value()) << loader.error().message();
    const auto bytes = loader->bootloader();
    ASSERT_EQ(bytes.size(), c.padded);
    // Every accepted case has at least 8 file bytes, so bytes 0 and 7 come from the file.
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[7], 8);
    // Everything after the last segment's file bytes must be zero padding. In the "zero memory
    // size" case, `back()` is the 8-byte segment that was kept.
    EXPECT_TRUE(
        std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(c.segments.back().file_bytes),
                    bytes.end(), [](std::uint8_t b) { return b == 0; }));
  }
  const std::vector<std::uint8_t> not_elf = {'n', 'o', 't'};
  auto refused = Loader::create(sim.device, not_elf);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), DriverError::Kind::Elf);
  EXPECT_TRUE(sim.trace().actions().empty()) << "the card is not touched";
}

// The 1024-byte bootloader goes out as 256 data words. Stores to the data register are counted as
// words, and every other store is a command. Reads are counted only while exactly one command has
// been issued, which places them between the first and second commands.
TEST(LoaderInstall, WritesTheAutoloaderSequence) {
  SimDevice sim;
  auto loader = Loader::create(sim.device, standard_bootloader()).value();
  sim.trace().clear_actions();
  ASSERT_TRUE(loader.install_bootloader(1472).has_value());

  std::vector<std::string> commands;
  std::size_t data_words = 0;
  std::vector<std::size_t> words_at_control_reads;
  for (const auto& action : sim.trace().actions()) {
    if (action.kind == qel_standin::card::HostAction::Kind::Store &&
        action.code == ci::kAutoloaderData) {
      ++data_words;
    } else if (action.kind == qel_standin::card::HostAction::Kind::Store) {
      commands.push_back(action.describe());
    } else if (commands.size() == 1) {
      words_at_control_reads.push_back(data_words);
    }
  }
  EXPECT_EQ(data_words, 256u);
  // Each read records how many words had gone out before it.
  EXPECT_EQ(words_at_control_reads, (std::vector<std::size_t>{32, 64, 96, 128, 160, 192, 224, 256}))
      << "one read after every 32nd word";
  EXPECT_EQ(commands, (std::vector<std::string>{"store 0x2068 0x0", "store 0x206c 0x2000400",
                                                "store 0x2068 0x10013f", "store 0x206c 0x209c001",
                                                "store 0x2068 0xb7f3f"}));
  // The message calls `front()` only when the expectation fails, and then the list is not empty.
  EXPECT_TRUE(sim.trace().violations().empty()) << sim.trace().violations().front();
  // The autoloader model ends up holding all 1024 bytes.
  EXPECT_EQ(sim.card->autoloader().bootloader().size(), 1024u);
}

// Counts of 0 and above 2048 are refused before any action, and the message names the count. 2048
// is accepted.
TEST(LoaderInstall, RefusesTileCountsOutsideTheField) {
  SimDevice sim;
  auto loader =
      Loader::create(sim.device, bootloader_file({{tm::kBootloaderBase, 4096, 4096}})).value();
  for (const std::size_t count : {std::size_t{0}, std::size_t{2049}, std::size_t{1} << 32}) {
    SCOPED_TRACE(count);
    sim.trace().clear_actions();
    auto installed = loader.install_bootloader(count);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().message(), "invalid device data: bootloader tile count " +
                                               std::to_string(count) + " is outside 1 to 2048");
    EXPECT_TRUE(sim.trace().actions().empty());
  }
  sim.trace().clear_actions();
  ASSERT_TRUE(loader.install_bootloader(2048).has_value());
  // 4096 bytes: kib 4, load pointer 63, last tile 2047 in bits 9 to 19.
  EXPECT_EQ(sim.trace().described().back(), "load 0x2068 0x0");
  const auto described = sim.trace().described();
  EXPECT_NE(std::find(described.begin(), described.end(), "store 0x2068 0xfff3f"), described.end());
  // The field takes 2048 tiles; the card model has fewer and says so.
  EXPECT_EQ(sim.trace().violations(),
            std::vector<std::string>{"autoloader install for 2048 tiles on a card of 1472"});
}

// Each 1024-byte frame starts with four words: the frame index, the tile, 0x08000000 on the last
// frame only, and 0. Then come 992 payload bytes, zero-padded, and 16 bytes of 0xff. 993 bytes
// need 2 frames. 16692 bytes need 17, since 16 × 992 = 15872 falls short.
TEST(FrameTile, CutsImagesIntoFramesOf992Bytes) {
  struct Case {
    std::size_t image_bytes;
    std::size_t frames;
  };
  for (const Case c : {Case{992, 1}, Case{993, 2}, Case{1984, 2}, Case{16692, 17}}) {
    SCOPED_TRACE(c.image_bytes);
    std::vector<std::uint8_t> image(c.image_bytes);
    for (std::size_t i = 0; i < image.size(); ++i)
      image[i] = static_cast<std::uint8_t>(i % 251 + 1);
    const auto frames = frame_tile(0x2a5, image).value();
    ASSERT_EQ(frames.size(), c.frames * 1024);
    for (std::size_t f = 0; f < c.frames; ++f) {
      const auto frame = std::span(frames).subspan(f * 1024, 1024);
      EXPECT_EQ(u32_at(frame, 0), f);
      EXPECT_EQ(u32_at(frame, 4), 0x2a5u);
      EXPECT_EQ(u32_at(frame, 8), f + 1 == c.frames ? 0x08000000u : 0u);
      EXPECT_EQ(u32_at(frame, 12), 0u);
      for (std::size_t b = 0; b < 992; ++b) {
        const std::size_t at = f * 992 + b;
        ASSERT_EQ(frame[16 + b], at < image.size() ? image[at] : 0) << "payload byte " << b;
      }
      EXPECT_TRUE(std::all_of(frame.begin() + 1008, frame.end(), [](auto b) { return b == 0xff; }));
    }
  }
  // An empty image is refused rather than framed as nothing.
  auto empty = frame_tile(1, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "invalid device data: cannot frame empty tile image");
}

// Every loaded tile holds its image from the secondary-loader address and the bootloader's
// first bytes below it, and stopped at its first word: it started at the entry code.
void expect_loaded(SimDevice& sim, const qel_package::Application& application,
                   std::span<const std::uint8_t> bootloader) {
  // Tile memory from the entry code must equal the package image. The range from the bootloader
  // base up to the entry code must equal the bootloader's first bytes. The tile must have faulted
  // at the entry code.
  for (const auto& tile : application.tiles) {
    SCOPED_TRACE(tile.physical_tile);
    const auto image = application.tile_image(tile.physical_tile).value();
    const auto* state = sim.card->tiles().tile(static_cast<std::uint16_t>(tile.physical_tile));
    ASSERT_NE(state, nullptr);
    std::vector<std::uint8_t> memory(image.size());
    ASSERT_TRUE(state->memory.read(tm::kEntryCode, memory));
    ASSERT_EQ(memory, image);
    std::vector<std::uint8_t> low(tm::kEntryCode - tm::kBootloaderBase);
    ASSERT_TRUE(state->memory.read(tm::kBootloaderBase, low));
    EXPECT_TRUE(std::equal(low.begin(), low.end(), bootloader.begin()));
    ASSERT_TRUE(state->fault.has_value());
    EXPECT_EQ(state->fault->pc, tm::kEntryCode);
  }
}

// 128 tiles load as two batches of 64. Every third image has 100 + i bytes, and the rest have
// 16692 + 997 × i bytes.
TEST(LoaderLoad, SyntheticPackageOf128TilesLandsInTileMemory) {
  SimDevice sim;
  ASSERT_TRUE(sim.device.initialize().has_value());
  auto loader = Loader::create(sim.device, standard_bootloader()).value();
  // Small images (padded to 16692 bytes) and larger ones of several hundred frames.
  const auto application = synthetic_application(
      128, [](std::size_t i) { return i % 3 == 0 ? 100 + i : 16692 + 997 * i; });
  qel_support_testing::CapturedLog events("debug");
  ASSERT_TRUE(loader.load(application, 0).has_value());

  EXPECT_TRUE(sim.trace().violations().empty()) << sim.trace().violations().front();
  expect_loaded(sim, application, loader.bootloader());
  EXPECT_EQ(sim.card->loader().batches(), 2u);
  EXPECT_EQ(sim.card->loader().initial_mark(), 2u) << "final mark 0 stands for the batch count";
  // After the load no transport buffer stays attached and CCSR is back at its initial value.
  EXPECT_EQ(sim.card->requests().attached_buffer_count(), 0u);
  EXPECT_EQ(sim.peek(ci::kCcsr), qel_standin::card::CardRegisters::kInitialCcsr);
  EXPECT_EQ(sim.peek(xb::address(15)), xb::operational(15));

  const auto batches = records_named(events, "submitting application tile batch");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1]["fields"]["first_tile"], 64);
  // The second batch's cursor starts past the 4096-byte descriptor area and adds 1024 bytes per
  // frame. Each image counts as at least 16692 bytes. Tile 64, for example, has 80500 bytes, which
  // is 82 frames or 83968 bytes.
  std::size_t expected_cursor = 4096;
  for (std::size_t i = 64; i < 128; ++i) {
    const std::size_t size = std::max<std::size_t>(
        application.tile_image(application.tiles[i].physical_tile)->size(), 16692);
    expected_cursor += (size + 991) / 992 * 1024;
  }
  EXPECT_EQ(batches[1]["fields"]["transport_bytes"], expected_cursor);
  const auto loading = records_named(events, "loading application");
  ASSERT_EQ(loading.size(), 1u);
  EXPECT_EQ(loading[0]["fields"]["tile_count"], 128);
  EXPECT_EQ(
      records_named(events, "application loaded and initial synchronization completed").size(), 1u);
}

// Images of 100 to 352 bytes all pad to 17 frames. Each 8-byte descriptor therefore holds offset
// 4096 + slot × 17 × 1024 and count 17. The 64 descriptors fill 512 bytes and the rest of the area
// is zero. The final mark 0x17 is stored into GS1.
TEST(LoaderLoad, BatchDescriptorsAndFinalMark) {
  SimDevice sim;
  auto loader = Loader::create(sim.device, standard_bootloader()).value();
  const auto application = synthetic_application(64, [](std::size_t i) { return 100 + 4 * i; });
  // Looks at the transport buffer as the card sees it at the batch's mark.
  std::vector<std::uint8_t> descriptor_area;
  // This handler replaces the model's own handling of GS1 marks, so it must call `take_mark`
  // itself or the load's waits would time out. It copies the descriptor area once, at the first
  // mark.
  sim.card->registers().set_mark_handler(ci::kGs1, [&](std::uint32_t mark) {
    if (descriptor_area.empty()) {
      const auto transport = sim.card->requests().attached_buffer(0).value();
      descriptor_area.assign(transport.begin(), transport.begin() + 4096);
    }
    EXPECT_NE(mark, 0u);
    sim.card->registers().take_mark(ci::kGs1);
  });
  ASSERT_TRUE(loader.load(application, 0x17).has_value());
  ASSERT_EQ(descriptor_area.size(), 4096u);
  for (std::size_t slot = 0; slot < 64; ++slot) {
    EXPECT_EQ(u32_at(descriptor_area, 8 * slot), 4096 + slot * 17 * 1024);
    EXPECT_EQ(u32_at(descriptor_area, 8 * slot + 4), 17u) << "100 bytes are padded to 16692";
  }
  EXPECT_TRUE(std::all_of(descriptor_area.begin() + 512, descriptor_area.end(),
                          [](std::uint8_t b) { return b == 0; }));
  const auto described = sim.trace().described();
  EXPECT_NE(std::find(described.begin(), described.end(), "store 0x302c 0x17"), described.end());
}

// Refused packages: no tiles, a tile count that is not a multiple of 64, and a tile whose first
// segment is not at the secondary-loader address or is missing. Each refusal releases buffers,
// unparks the exchange buffers and restores CCSR.
TEST(LoaderLoad, RefusesPackagesItCannotLoad) {
  auto starting_at = [](std::uint32_t address) {
    auto application = synthetic_application(64, [](std::size_t) { return 64; });
    application.tiles[5].segments[0].address = address;
    return application;
  };
  auto without_segments = synthetic_application(64, [](std::size_t) { return 64; });
  without_segments.tiles[0].segments.clear();
  // The physical tile numbers are read here, because the expected messages name physical tiles,
  // not slots.
  const std::uint32_t first_physical = without_segments.tiles[0].physical_tile;
  const std::uint32_t sixth_physical = without_segments.tiles[5].physical_tile;
  struct Case {
    const char* name;
    qel_package::Application application;
    std::string message;
  };
  const Case cases[] = {
      {"no tiles", qel_package::Application{},
       "package error: invalid package: application has no tiles"},
      {"32 tiles", synthetic_application(32, [](std::size_t) { return 8; }),
       "invalid device data: tile count is not complete loader batches"},
      {"100 tiles", synthetic_application(100, [](std::size_t) { return 8; }),
       "invalid device data: tile count is not complete loader batches"},
      {"image at the bootloader", starting_at(tm::kBootloaderBase),
       "invalid device data: tile " + std::to_string(sixth_physical) +
           " begins at Some(311296), not secondary-loader address 0x4c010"},
      {"tile without segments", without_segments,
       "invalid device data: tile " + std::to_string(first_physical) +
           " begins at None, not secondary-loader address 0x4c010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice sim;
    auto loader = Loader::create(sim.device, standard_bootloader()).value();
    auto loaded = loader.load(c.application, 0);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), c.message);
    // Whatever was acquired is released again.
    EXPECT_EQ(sim.card->requests().attached_buffer_count(), 0u);
    EXPECT_FALSE(sim.card->registers().exchange_buffers_parked());
    EXPECT_EQ(sim.peek(ci::kCcsr), qel_standin::card::CardRegisters::kInitialCcsr);
  }
}

// With GS1 stuck at 1, the first batch's wait times out. Its error is wrapped with the step name
// "bootloader batch 0", and the transport buffer is still released.
TEST(LoaderLoad, AnUnansweredHandshakeNamesItsStep) {
  SimDevice sim;
  auto loader = Loader::create(sim.device, standard_bootloader()).value();
  sim.card->faults().stuck_registers = {{ci::kGs1, 1}};
  auto loaded = loader.load(synthetic_application(64, [](std::size_t) { return 8; }), 0);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(),
            "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, "
            "observed 1");
  EXPECT_EQ(sim.card->requests().attached_buffer_count(), 0u);
  EXPECT_EQ(sim.peek(xb::address(8)), xb::operational(8));
}

TEST(LoaderLoad, EachHandshakeNamesItsStepWhenTheCardDoesNotAnswer) {
  // Each row breaks the card after `answered` sound answers: it stops taking marks, or GS1
  // reads 1 whatever it holds.
  struct Case {
    std::size_t answered;
    bool stuck_reads;  // otherwise the marks stop being taken
    const char* message;
  };
  const Case cases[] = {
      // The batch's read-back and wait see 0; the wait before the sentinel's mark does not.
      {2, true,
       "device timeout: before execute sentinel: device timeout: HSP register 0x302c: expected "
       "0, observed 1"},
      {1, false,
       "device timeout: execute sentinel: device timeout: HSP register 0x302c: expected 0, "
       "observed 1"},
      {2, false,
       "device timeout: application initial sync: device timeout: HSP register 0x302c: "
       "expected 0, observed 23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SimDevice sim;
    auto loader = Loader::create(sim.device, standard_bootloader()).value();
    std::size_t marks = 0;
    std::size_t reads = 0;
    if (c.stuck_reads) {
      sim.card->registers().handle_range(
          ci::kGs1, ci::kGs1 + 4,
          {.load =
               [&](std::uint32_t offset) {
                 // The first `answered` reads show the register's real value, and every later read
                 // shows 1.
                 return reads++ < c.answered ? sim.card->registers().peek(offset) : 1u;
               },
           .store = {}});
    } else {
      sim.card->registers().set_mark_handler(ci::kGs1, [&](std::uint32_t) {
        // Only the first `answered` marks are taken, and later ones stay in GS1.
        if (marks++ < c.answered) sim.card->registers().take_mark(ci::kGs1);
      });
    }
    // An initial mark of 23, which the last case sees still sitting in GS1.
    auto loaded = loader.load(synthetic_application(64, [](std::size_t) { return 8; }), 23);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), c.message);
    EXPECT_EQ(sim.card->requests().attached_buffer_count(), 0u);
  }
}

// 64 images of all tile memory need 64 * 645 frames: more than the transport buffer holds. The
// load must stop before writing past it. 638,848 bytes (644 frames) is the largest image that
// always fits, whatever the other tiles of the batch hold.
TEST(LoaderLoad, ABatchThatCannotFitTheTransportBufferIsRefused) {
  // `kWholeTile` spans tile memory from the entry code to the end: 638960 bytes, or 645 frames.
  // `kLargestAlwaysFitting` gives each batch tile an equal share of the transport past the
  // descriptor area, in whole frames of payload: 644 × 992 bytes.
  constexpr std::size_t kWholeTile = tm::kEnd - tm::kEntryCode;
  constexpr std::size_t kLargestAlwaysFitting =
      (ci::kTransportBufferBytes - ci::kDescriptorAreaBytes) / ci::kLoaderBatchTiles /
      ci::kFrameBytes * ci::kFramePayloadBytes;
  static_assert(kLargestAlwaysFitting == 638848 && kWholeTile == 638960);
  {
    SimDevice sim;
    auto loader = Loader::create(sim.device, standard_bootloader()).value();
    // Whole-tile images fill more than the transport holds, and the load is refused.
    auto loaded =
        loader.load(synthetic_application(64, [&](std::size_t) { return kWholeTile; }), 0);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), "invalid device data: tile batch exceeds transport");
  }
  SimDevice sim;
  auto loader = Loader::create(sim.device, standard_bootloader()).value();
  // Images of the largest size that always fits must load completely, with no violation reported
  // by the card model.
  const auto application =
      synthetic_application(64, [&](std::size_t) { return kLargestAlwaysFitting; });
  ASSERT_TRUE(loader.load(application, 0).has_value());
  EXPECT_TRUE(sim.trace().violations().empty()) << sim.trace().violations().front();
  expect_loaded(sim, application, loader.bootloader());
}

}  // namespace
}  // namespace qel_driver
