// A small MLP packaged by the pipeline and run on the card model through the host run: the
// kernels built with the stand-in SDK, the stand-in bootloader and configuration image, the
// output checked against the host reference, and random data against a double-precision
// product.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mlp_steps.hpp"
#include "qel_driver/card_interface.hpp"
#include "qel_driver/tile_debug.hpp"
#include "qel_elf/inspect.hpp"
#include "qel_exchange/words.hpp"
#include "qel_package/application.hpp"
#include "qel_runtime/host_run.hpp"
#include "qel_runtime/package_graph.hpp"
#include "qel_runtime/profiled_package.hpp"
#include "qel_standin/card/sim_card.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support/tile_memory_map.hpp"
#include "qel_support_testing/captured_log.hpp"
#include "reference.hpp"
#include "sim_mlp_fixture.hpp"
#include "verify.hpp"

namespace {

using namespace qel_runtime;

const std::filesystem::path kSdk = QEL_STANDIN_SDK_DIR;

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  auto bytes = qel_elf::read_file(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

// The package of one shape with the program's own host input, as the end-to-end program hands
// them to the host run.
struct SmallMlp : sim_mlp::PackagedMlp {
  std::vector<std::uint8_t> input;
};

Result<SmallMlp> package_small_mlp(std::uint16_t batch, std::uint16_t width, std::uint16_t layers) {
  auto packaged = sim_mlp::package_mlp(batch, width, layers);
  if (!packaged) return std::unexpected(packaged.error());
  SmallMlp mlp{std::move(*packaged), {}};
  auto host_data = qel_mlp_e2e::mlp_host_data(mlp.plan, mlp.shape, qel_mlp_e2e::input_value,
                                              qel_mlp_e2e::weight_value);
  if (!host_data) return std::unexpected(host_data.error());
  mlp.input = std::move(host_data->input);
  return mlp;
}

// Packaged once per process: the kernel builds and packaging take most of a second.
const Result<SmallMlp>& small_mlp() {
  static const Result<SmallMlp> mlp = package_small_mlp(64, 128, 2);
  return mlp;
}

class SimRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(small_mlp().has_value()) << small_mlp().error().message(); }
  const SmallMlp& mlp() const { return *small_mlp(); }

  Result<std::vector<std::uint8_t>> run(const qel_package::Application& app,
                                        HostRunOptions options = {}) {
    return run_host_with_options(app, bootloader_, configuration_, "sim:", mlp().input,
                                 std::move(options));
  }

  std::vector<std::uint8_t> bootloader_ = file_bytes(kSdk / "bin/qel/tile_bootloader_qel2.elf");
  std::vector<std::uint8_t> configuration_ = file_bytes(kSdk / "qel-config.bin");
};

// Checks a run's output against the program's reference.
void expect_verified(const Result<std::vector<std::uint8_t>>& output) {
  ASSERT_TRUE(output.has_value()) << output.error().message();
  const auto& shape = small_mlp()->shape;
  const auto verified = qel_mlp_e2e::verify_output(shape.batch, shape.width, shape.layers, *output,
                                                   small_mlp()->plan.output);
  EXPECT_TRUE(verified.has_value()) << verified.error().message();
}

TEST_F(SimRun, OutputMatchesTheReferenceWithAndWithoutJitter) {
  const auto plain = run(mlp().app);
  expect_verified(plain);
  HostRunOptions jittered;
  jittered.write_jitter = HostWriteJitter{.seed = 7, .max_delay = std::chrono::microseconds(50)};
  const qel_support_testing::CapturedLog log("info");
  const auto with_jitter = run(mlp().app, jittered);
  expect_verified(with_jitter);
  const auto enabled = log.fields_of("enabling host acknowledgement jitter");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0]["seed"], 7);
  EXPECT_EQ(enabled[0]["max_delay_us"], 50);
  if (plain && with_jitter) {
    EXPECT_TRUE(*plain == *with_jitter);
  }
}

// The inspector looks at the device once the session has ended (its pages detached) and before
// the device closes; it sees the host result the run returns, and its error is the run's.
TEST_F(SimRun, TheInspectorSeesTheDeviceAfterTheSession) {
  const auto completion =
      std::ranges::find(mlp().app.outputs, kRuntimeCompletionBinding, &qel_package::Binding::name);
  ASSERT_NE(completion, mlp().app.outputs.end());
  const qel_package::RegionSlice word = completion->slices.at(0);
  // A card runs one package once: each run gets its own.
  std::shared_ptr<qel_standin::card::SimCard> card;
  const auto run_inspected = [&](HostRunInspector inspector) {
    card = std::make_shared<qel_standin::card::SimCard>();
    const qel_standin::card::SimCardRegistration registration("sim-run-inspector", card);
    return run_host_impl(mlp().app, bootloader_, configuration_, "sim:sim-run-inspector",
                         mlp().input, HostRunOptions{}, inspector);
  };

  std::optional<std::vector<std::uint8_t>> seen;
  const auto output = run_inspected(
      [&](qel_driver::Device& device, std::span<const std::uint8_t> result) -> Result<void> {
        EXPECT_EQ(card->requests().attached_buffer_count(), 0u) << "the session has ended";
        const auto completed = qel_driver::TileDebug(device).read_tile_word(
            static_cast<std::uint16_t>(word.tile), word.tile_address);
        EXPECT_EQ(completed.value_or(0), 1u) << "the device is still open";
        seen.emplace(result.begin(), result.end());
        return {};
      });
  expect_verified(output);
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(output && *seen == *output);

  const auto refused =
      run_inspected([](qel_driver::Device&, std::span<const std::uint8_t>) -> Result<void> {
        return std::unexpected(Error("inspected"));
      });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "inspected");
}

// Profiled packages run like plain ones: the network's output comes first in the host result and
// still verifies, and every tile's samples, decoded from the rest, go forward in time.
TEST_F(SimRun, ProfiledRunsSampleEveryTile) {
  for (const ProfileGranularity granularity :
       {ProfileGranularity::Phase, ProfileGranularity::Graph}) {
    SCOPED_TRACE(granularity.name());
    const auto profiled = package_graph_with_profile(mlp().graph, mlp().objects, granularity);
    ASSERT_TRUE(profiled.has_value()) << profiled.error().message();
    const auto output = run(profiled->application);
    ASSERT_TRUE(output.has_value()) << output.error().message();
    const ProfileLayout& layout = profiled->layout;
    ASSERT_GE(output->size(), layout.output_offset);
    expect_verified(std::vector<std::uint8_t>(
        output->begin(), output->begin() + static_cast<std::ptrdiff_t>(layout.output_offset)));

    const auto report = layout.decode(*output, 1'500'000'000);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    ASSERT_EQ(report->tiles.size(), 1472u);
    for (const auto& tile : report->tiles) {
      ASSERT_FALSE(tile.samples.empty());
      // The counter wraps: a sample before the one it follows would show as a huge duration.
      std::uint64_t total = 0;
      for (const auto& sample : tile.samples) {
        const std::uint32_t cycles = sample.end_cycle - sample.start_cycle;
        ASSERT_LT(cycles, 1u << 31)
            << "tile " << tile.physical_tile << " step " << sample.step.local_index;
        total += cycles;
      }
      ASSERT_GT(total, 0u) << "tile " << tile.physical_tile;
    }
  }
}

// A card that keeps other state in the upper half of GS1 and GS2: every wait of the loader and
// the session compares only the mark's low half. (Here the tiles complete on the first final
// acknowledgement, so finish_host_graph never waits on GS2; its own test covers that wait.)
TEST_F(SimRun, UpperBitsOfTheSynchronisationRegistersChangeNothing) {
  const auto card = std::make_shared<qel_standin::card::SimCard>();
  card->faults().host_sync_read_bits = 0xabcd0000;
  const qel_standin::card::SimCardRegistration registration("sim-run-upper-bits", card);
  const auto output = run_host_with_options(mlp().app, bootloader_, configuration_,
                                            "sim:sim-run-upper-bits", mlp().input, {});
  expect_verified(output);
}

// Where one row of a tile's exchange plan area lies, and its words.
struct PlanRow {
  std::uint32_t address = 0;
  std::vector<std::uint32_t> words;
};

// Where the bytes of Application::tile_image begin: the tile's lowest segment address.
std::uint32_t image_base(const qel_package::Application& app, std::uint32_t physical_tile) {
  const auto tile =
      std::ranges::find(app.tiles, physical_tile, &qel_package::TileImage::physical_tile);
  EXPECT_NE(tile, app.tiles.end());
  if (tile == app.tiles.end()) return 0;
  return std::ranges::min(tile->segments, {}, &qel_package::Segment::address).address;
}

std::uint32_t word_at(std::span<const std::uint8_t> image, std::uint32_t offset) {
  return qel_support::load_le<std::uint32_t>(image, offset);
}

// The rows from the plan area's base: each begins with the plan entry word, ends with the return
// word and starts on 8 bytes; the run tables after the rows begin with neither.
std::vector<PlanRow> plan_rows(const qel_package::Application& app, std::uint32_t physical_tile) {
  const auto image = app.tile_image(physical_tile);
  EXPECT_TRUE(image.has_value());
  if (!image) return {};
  const std::uint32_t base = image_base(app, physical_tile);
  std::vector<PlanRow> rows;
  std::uint32_t address = qel_support::tile_memory::kPlanAreaBase;
  while (address - base + 4 <= image->size() &&
         word_at(*image, address - base) == qel_exchange::kPlanEntryWord) {
    PlanRow row{.address = address, .words = {}};
    do {
      row.words.push_back(word_at(*image, address - base));
      address += 4;
    } while (row.words.back() != qel_exchange::kReturnWord && address - base + 4 <= image->size());
    rows.push_back(std::move(row));
    address = (address + 7) & ~7u;
  }
  return rows;
}

// `app` with one word of one tile replaced; that tile's segment gets a blob of its own, so that
// tiles sharing the old contents keep them.
qel_package::Application with_word(const qel_package::Application& app, std::uint32_t physical_tile,
                                   std::uint32_t address, std::uint32_t word) {
  qel_package::Application patched = app;
  for (qel_package::TileImage& tile : patched.tiles) {
    if (tile.physical_tile != physical_tile) continue;
    for (qel_package::Segment& segment : tile.segments) {
      if (address < segment.address || address + 4 > segment.address + segment.file_size) continue;
      const auto& blob = patched.blobs.at(segment.blob).bytes;
      const auto begin = blob.begin() + static_cast<std::ptrdiff_t>(segment.blob_offset);
      std::vector<std::uint8_t> bytes(begin, begin + segment.file_size);
      qel_support::store_le(std::span(bytes), address - segment.address, word);
      segment.blob = patched.add_blob(std::move(bytes));
      segment.blob_offset = 0;
      return patched;
    }
  }
  ADD_FAILURE() << "no segment of tile " << physical_tile << " holds 0x" << std::hex << address;
  return patched;
}

struct WordPatch {
  std::uint32_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t word = 0;
};

// The first receive of any tile, moved to the last word of the receive window, where no
// transfer fits.
std::optional<WordPatch> receive_past_the_window(const qel_package::Application& app) {
  for (const qel_package::TileImage& tile : app.tiles) {
    for (const PlanRow& row : plan_rows(app, tile.physical_tile)) {
      const auto pic = std::ranges::find_if(row.words, qel_exchange::is_pic_delay);
      if (pic == row.words.end()) continue;
      return WordPatch{
          .tile = tile.physical_tile,
          .address = row.address + 4 * static_cast<std::uint32_t>(pic - row.words.begin()),
          .word = (*pic & ~0x1fffu) | 0x1fffu};
    }
  }
  return std::nullopt;
}

// The first send of any tile that follows a delay, one cycle later.
std::optional<WordPatch> send_a_cycle_late(const qel_package::Application& app) {
  for (const qel_package::TileImage& tile : app.tiles) {
    for (const PlanRow& row : plan_rows(app, tile.physical_tile)) {
      for (std::size_t i = 1; i < row.words.size(); ++i) {
        if (!qel_exchange::is_send(row.words[i]) || !qel_exchange::is_delay(row.words[i - 1]))
          continue;
        return WordPatch{.tile = tile.physical_tile,
                         .address = row.address + 4 * static_cast<std::uint32_t>(i - 1),
                         .word = row.words[i - 1] + 1};
      }
    }
  }
  return std::nullopt;
}

// The completion tile's runtime told to store its completion word 8 bytes further on, still
// inside its worker synchronisation area, and its worker area moved along with it (the card
// finds the worker area 224 bytes after the completion word): the trap is reached and the
// word the host reads stays 0.
std::optional<WordPatch> completion_stored_elsewhere(const qel_package::Application& app) {
  const auto completion =
      std::ranges::find(app.outputs, kRuntimeCompletionBinding, &qel_package::Binding::name);
  if (completion == app.outputs.end() || completion->slices.empty()) return std::nullopt;
  const qel_package::RegionSlice& word = completion->slices.front();
  const auto image = app.tile_image(word.tile);
  if (!image) return std::nullopt;
  const std::uint32_t base = image_base(app, word.tile);
  const std::uint32_t setzi = qel_exchange::setzi_m(8, word.tile_address);
  for (std::uint32_t offset = 0; offset + 8 <= image->size(); offset += 4) {
    if (word_at(*image, offset) == setzi &&
        word_at(*image, offset + 4) == qel_exchange::put_special_from_m8(240)) {
      return WordPatch{.tile = word.tile,
                       .address = base + offset,
                       .word = qel_exchange::setzi_m(8, word.tile_address + 8)};
    }
  }
  return std::nullopt;
}

// One tile's start routine with the wrong register in its program address word: its branch
// goes back to the routine's own first word, which hands over the same values again, for ever.
std::optional<WordPatch> start_routine_looping(const qel_package::Application& app,
                                               std::uint32_t physical_tile) {
  const auto image = app.tile_image(physical_tile);
  if (!image) return std::nullopt;
  const std::uint32_t base = image_base(app, physical_tile);
  constexpr std::uint32_t kImmediate = 0xfffff;
  for (std::uint32_t offset = 0; offset + 12 <= image->size(); offset += 4) {
    const std::uint32_t program = word_at(*image, offset + 4);
    if (word_at(*image, offset) == qel_exchange::put_special_from_m8(246) &&
        program == qel_exchange::setzi_m(0, program & kImmediate) &&
        word_at(*image, offset + 8) == qel_exchange::br_m(0)) {
      return WordPatch{.tile = physical_tile,
                       .address = base + offset + 4,
                       .word = qel_exchange::setzi_m(1, program & kImmediate)};
    }
  }
  return std::nullopt;
}

// One of the values that the start routine of `tile` hands over in control register `special`,
// replaced by `value(old)`: its labelled setzi word is found by the put that follows it.
std::optional<WordPatch> start_value_changed(
    const qel_package::Application& app, std::uint32_t tile, std::uint8_t special,
    const std::function<std::uint32_t(std::uint32_t)>& value) {
  const auto image = app.tile_image(tile);
  if (!image) return std::nullopt;
  const std::uint32_t base = image_base(app, tile);
  for (std::uint32_t offset = 0; offset + 8 <= image->size(); offset += 4) {
    const std::uint32_t word = word_at(*image, offset);
    if ((word & 0xfff00000u) == qel_exchange::setzi_m(8, 0) &&
        word_at(*image, offset + 4) == qel_exchange::put_special_from_m8(special)) {
      return WordPatch{.tile = tile,
                       .address = base + offset,
                       .word = qel_exchange::setzi_m(8, value(word & 0xfffffu))};
    }
  }
  return std::nullopt;
}

// The completion service word of one tile's runtime replaced with a service the card does not
// know: the tile faults where it would complete, after its last host phase.
std::optional<WordPatch> completion_service_unknown(const qel_package::Application& app,
                                                    std::uint32_t physical_tile) {
  const auto image = app.tile_image(physical_tile);
  if (!image) return std::nullopt;
  const std::uint32_t base = image_base(app, physical_tile);
  for (std::uint32_t offset = 0; offset + 4 <= image->size(); offset += 4) {
    if (word_at(*image, offset) == 0xf0000002u) {
      return WordPatch{.tile = physical_tile, .address = base + offset, .word = 0xf00000ffu};
    }
  }
  return std::nullopt;
}

// The first word of `tile`'s control program that clears control register `special` from m15,
// made to copy the stack pointer (m11) into it instead.
std::optional<WordPatch> exchange_register_set(const qel_package::Application& app,
                                               std::uint32_t tile, std::uint8_t special) {
  const auto image = app.tile_image(tile);
  if (!image) return std::nullopt;
  const std::uint32_t base = image_base(app, tile);
  const std::uint32_t cleared = *qel_exchange::encode_put_special_m(special, 15);
  for (std::uint32_t offset = 0; offset + 4 <= image->size(); offset += 4) {
    if (word_at(*image, offset) == cleared) {
      return WordPatch{.tile = tile,
                       .address = base + offset,
                       .word = *qel_exchange::encode_put_special_m(special, 11)};
    }
  }
  return std::nullopt;
}

// The first word of `tile`'s image that `is_target` picks (words only its host plan objects
// hold), replaced by `replace(word)`.
std::optional<WordPatch> host_plan_word_changed(
    const qel_package::Application& app, std::uint32_t tile,
    const std::function<bool(std::uint32_t)>& is_target,
    const std::function<std::uint32_t(std::uint32_t)>& replace) {
  const auto image = app.tile_image(tile);
  if (!image) return std::nullopt;
  const std::uint32_t base = image_base(app, tile);
  for (std::uint32_t offset = 0; offset + 4 <= image->size(); offset += 4) {
    const std::uint32_t word = word_at(*image, offset);
    if (is_target(word)) {
      return WordPatch{.tile = tile, .address = base + offset, .word = replace(word)};
    }
  }
  return std::nullopt;
}

// `message` begins with the first of `parts` and holds the others after it, in order: the
// summaries name every tile, so the whole text is too long to spell out.
void expect_parts_in_order(const std::string& message, const std::vector<std::string>& parts) {
  EXPECT_TRUE(message.starts_with(parts.front())) << message.substr(0, 500);
  std::size_t at = 0;
  for (const std::string& part : parts) {
    at = message.find(part, at);
    ASSERT_NE(at, std::string::npos) << part << " in " << message.substr(0, 500);
  }
}

// The summary's item of a tile stopped at `pc`.
std::string stopped_at(std::uint32_t tile, const char* exception, std::uint32_t pc) {
  return fmt::format("\"{}:{}@{:#x}\"", tile, exception, pc);
}

TEST_F(SimRun, CorruptedPackagesFailWithTheirMessages) {
  const auto receive = receive_past_the_window(mlp().app);
  const auto send = send_a_cycle_late(mlp().app);
  const auto completion = completion_stored_elsewhere(mlp().app);
  ASSERT_TRUE(receive && send && completion);
  const auto moved_worker_area = start_value_changed(mlp().app, completion->tile, 241,
                                                     [](std::uint32_t value) { return value + 8; });
  ASSERT_TRUE(moved_worker_area);
  struct Case {
    const char* name;
    WordPatch patch;
    std::vector<std::string> holds;  // in this order
    std::optional<WordPatch> second_patch = std::nullopt;
  };
  const Case cases[] = {
      // The receiving tile stops at the word that names the receive address; the other tiles
      // wait for the host, whose phase then times out.
      {"receive past the window",
       *receive,
       {"generated host call graph: device timeout: host call graph phase ",
        "; supervisor states: 0=0 [], 1=",
        stopped_at(receive->tile, "TEXCPT_EXCONF", receive->address), "; device outputs: input@"}},
      // Nothing listens when the send leaves: the sender stops at its send word.
      {"send a cycle late",
       *send,
       {"generated host call graph: device timeout: host call graph phase ",
        "; supervisor states: 0=0 [], 1=",
        stopped_at(send->tile, "TEXCPT_EXERR", send->address + 4), "; device outputs: input@"}},
      {"completion word never written",
       *completion,
       {"host graph reached its completion trap before storing completion"},
       moved_worker_area},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = with_word(mlp().app, c.patch.tile, c.patch.address, c.patch.word);
    if (c.second_patch) {
      app = with_word(app, c.second_patch->tile, c.second_patch->address, c.second_patch->word);
    }
    const auto output = run(app);
    ASSERT_FALSE(output.has_value());
    expect_parts_in_order(output.error().message(), c.holds);
  }
}

// One word of the package that breaks one of the card's rules, and what the failed run names.
struct SeededBreak {
  std::optional<WordPatch> patch;
  std::vector<std::string> holds;  // in this order
};

// The start routine's values and the control program's exchange configuration, read where the
// card uses them (the worker barrier, the kernels, the rows), are broken on the first tile of
// the output, which computes and exchanges. The host rules are broken on the first tile of the
// input, whose transfers are staged: its staging address one unit further on, so that each
// staged copy reaches past what its packets put there; the first target sync word of its phase
// programs on the exchange row's selector; a reserved bit in its first read header.
SeededBreak seeded_break(const std::string& name, const qel_package::Application& app) {
  const auto first_tile = [&](const std::vector<qel_package::Binding>& bindings, const char* n) {
    const auto binding = std::ranges::find(bindings, std::string(n), &qel_package::Binding::name);
    return binding == bindings.end() ? ~0u : binding->slices.at(0).tile;
  };
  const std::uint32_t worker = first_tile(app.outputs, "output");
  const std::uint32_t reader = first_tile(app.inputs, "input");
  const auto next = [](std::uint32_t step) {
    return [step](std::uint32_t value) { return value + step; };
  };
  const auto stopped = [](std::uint32_t tile, const char* exception) {
    return std::vector<std::string>{
        "generated host call graph: device timeout: host call graph phase ",
        "; supervisor states: ", fmt::format("\"{}:{}@0x", tile, exception)};
  };
  if (name == "SyncContextsOfAnotherTile") {
    return {start_value_changed(app, worker, 243, next(8)), stopped(worker, "TEXCPT_INVALID_OP")};
  }
  if (name == "WorkerAreaAWordFurtherOn") {
    return {start_value_changed(app, worker, 241, next(4)), stopped(worker, "TEXCPT_INVALID_OP")};
  }
  if (name == "SeedsOfAnotherTile") {
    return {start_value_changed(app, worker, 244, next(8)), stopped(worker, "TEXCPT_INVALID_OP")};
  }
  if (name == "ExchangeConfiguration164NotCleared") {
    return {exchange_register_set(app, worker, 164), stopped(worker, "TEXCPT_EXCONF")};
  }
  if (name == "ExchangeConfiguration167NotCleared") {
    return {exchange_register_set(app, worker, 167), stopped(worker, "TEXCPT_EXCONF")};
  }
  if (name == "StagedCopiesPastTheirPackets") {
    return {start_value_changed(app, reader, 242, next(32)), stopped(reader, "TEXCPT_INVALID_OP")};
  }
  if (name == "PhaseProgramSyncOnTheExchangeRowsSelector") {
    SeededBreak seeded{
        host_plan_word_changed(
            app, reader, [](std::uint32_t w) { return w == qel_exchange::kHostTargetSyncWord; },
            [](std::uint32_t) { return qel_exchange::kPlanEntryWord; }),
        stopped(reader, "TEXCPT_EXCONF")};
    if (seeded.patch) {
      seeded.holds.back() = stopped_at(reader, "TEXCPT_EXCONF", seeded.patch->address);
    }
    return seeded;
  }
  if (name == "ReservedBitInAReadHeader") {
    return {host_plan_word_changed(
                app, reader,
                [reader](std::uint32_t w) {
                  return (w & 0xdc000200u) == 0xcc000200u && ((w >> 15) & 0x7ffu) == reader;
                },
                [](std::uint32_t w) { return w | 1u << 12; }),
            stopped(reader, "TEXCPT_EXCONF")};
  }
  ADD_FAILURE() << "no seeded break " << name;
  return {};
}

// One process per break under ctest, so that the runs go side by side.
class SeededRuleBreaks : public SimRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(SeededRuleBreaks, StopTheTileTheRuleNames) {
  const SeededBreak seeded = seeded_break(GetParam(), mlp().app);
  ASSERT_TRUE(seeded.patch);
  const auto output =
      run(with_word(mlp().app, seeded.patch->tile, seeded.patch->address, seeded.patch->word));
  ASSERT_FALSE(output.has_value());
  expect_parts_in_order(output.error().message(), seeded.holds);
}

INSTANTIATE_TEST_SUITE_P(
    Card, SeededRuleBreaks,
    ::testing::Values("SyncContextsOfAnotherTile", "WorkerAreaAWordFurtherOn", "SeedsOfAnotherTile",
                      "ExchangeConfiguration164NotCleared", "ExchangeConfiguration167NotCleared",
                      "StagedCopiesPastTheirPackets", "PhaseProgramSyncOnTheExchangeRowsSelector",
                      "ReservedBitInAReadHeader"),
    [](const ::testing::TestParamInfo<const char*>& row) { return std::string(row.param); });

// A tile that never leaves its start routine: the card recognises the endless loop and lets
// its time pass, so the host's own start-up wait times out on the card's clock (not after
// hours of executed words), and the summary names the tile among the running ones.
TEST_F(SimRun, ALoopingTileEndsTheRunWithTheHostsTimeout) {
  const std::uint32_t looping_tile = mlp().app.tiles.at(7).physical_tile;
  const auto patch = start_routine_looping(mlp().app, looping_tile);
  ASSERT_TRUE(patch.has_value());
  const auto card = std::make_shared<qel_standin::card::SimCard>();
  const qel_standin::card::SimCardRegistration registration("sim-run-loop", card);
  const auto output =
      run_host_with_options(with_word(mlp().app, patch->tile, patch->address, patch->word),
                            bootloader_, configuration_, "sim:sim-run-loop", mlp().input, {});
  ASSERT_FALSE(output.has_value());
  expect_parts_in_order(
      output.error().message(),
      {"generated host startup rendezvous: device timeout: HSP register 0x3030: expected 0, "
       "observed 1; supervisor states: 0=0 [], 1=1472 [",
       fmt::format("\"{}:[1, ", looping_tile), "; device outputs: input@"});
  const qel_standin::card::TileState* tile =
      card->tiles().tile(static_cast<std::uint16_t>(looping_tile));
  ASSERT_NE(tile, nullptr);
  ASSERT_TRUE(tile->loop.endless.has_value());
  // The host waited ten seconds by the card's clock, most of them the looping tile's cycles.
  EXPECT_GE(card->clock().now(), std::chrono::seconds(10));
  EXPECT_GT(tile->cycles, std::uint64_t{10'000'000'000});
}

// Runs whose output and completion word pass every check of the host, but not the card's: a
// run on the card model fails when a tile faulted or the host broke a protocol rule.
TEST_F(SimRun, TheCardRefusesARunWithAFaultedTileOrABrokenRule) {
  const auto completion =
      std::ranges::find(mlp().app.outputs, kRuntimeCompletionBinding, &qel_package::Binding::name);
  ASSERT_NE(completion, mlp().app.outputs.end());
  const std::uint32_t completion_tile = completion->slices.at(0).tile;
  const std::uint32_t faulting_tile =
      mlp()
          .app.tiles.at(mlp().app.tiles.at(3).physical_tile == completion_tile ? 4 : 3)
          .physical_tile;
  const auto unknown = completion_service_unknown(mlp().app, faulting_tile);
  ASSERT_TRUE(unknown.has_value());
  qel_package::Application broken_rule = mlp().app;
  // Written again with the right value before the buffers are attached: only the rule breaks.
  broken_rule.device_config_writes.push_back(
      {.offset = qel_driver::card_interface::kHostBufferSetup, .value = 7});
  const struct {
    const char* name;
    qel_package::Application app;
    std::string message;
  } cases[] = {
      {"a tile faults where it would complete",
       with_word(mlp().app, unknown->tile, unknown->address, unknown->word),
       fmt::format("invalid device data: device refused the run: tile {} faulted with "
                   "TEXCPT_INVALID_INSTR at {:#x}, word 0xf00000ff (1 of 1472 tiles faulted)",
                   faulting_tile, unknown->address)},
      {"a configuration write breaks a host protocol rule", broken_rule,
       "invalid device data: device refused the run: host protocol violation: 0x3044 written "
       "with 7, not 2048 (1 in all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto output = run(c.app);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().message(), c.message);
  }
}

// A host that will not give the card model a tile's address space (strict overcommit, an
// address-space limit) fails the load with the tile and the bytes asked for; the process goes
// on and reports it. The limit is set, a little above what the process holds, in a process of
// its own.
TEST_F(SimRun, ATileMemoryTheSystemRefusesFailsTheLoadWithItsSize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run_under_limit = [this] {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    const auto held = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = held + (std::uint64_t{64} << 20);
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    const auto output = run(mlp().app);
    std::fprintf(stderr, "%s\n", output ? "the run passed" : output.error().message().c_str());
    std::_Exit(output ? 0 : 101);
  };
  EXPECT_EXIT(run_under_limit(), ::testing::ExitedWithCode(101),
              fmt::format("; invalid device data: device refused the run: the system refused the "
                          "{} bytes of address space asked for the memory of tile [0-9]+: ",
                          qel_support::tile_memory::kSize));
}

// Runs that stop after the start-up rendezvous or in it, before any call is streamed: the host
// acknowledges on GS2 only once, at start-up.
TEST_F(SimRun, RunsStopBeforeTheGraphCallWithTheirMessages) {
  qel_package::Application without_graph = mlp().app;
  for (qel_package::HostCall& call : without_graph.host_exchange.calls) {
    if (call.name == "graph") call.name = "graph-renamed";
  }
  const std::uint32_t faulting_tile = mlp().app.tiles.at(5).physical_tile;
  const std::uint32_t unknown_service = 0xf00000ff;
  const auto bad_start =
      with_word(mlp().app, faulting_tile, qel_support::tile_memory::kEntryCode, unknown_service);
  const std::size_t bytes = mlp().input.size();
  std::vector<std::uint8_t> short_input(mlp().input.begin(), mlp().input.end() - 1);
  std::vector<std::uint8_t> long_input = mlp().input;
  long_input.push_back(0);
  const auto size_text = [&](std::size_t got) {
    return fmt::format(
        "application expects {} input bytes (1 invocations of {} bytes, 0 resident), got {}", bytes,
        bytes, got);
  };
  struct Case {
    const char* name;
    const qel_package::Application& app;
    const std::vector<std::uint8_t>& input;
    std::vector<std::string> holds;  // in this order
  };
  const Case cases[] = {
      {"no graph call", without_graph, mlp().input, {"application has no generated graph call"}},
      {"input a byte short", mlp().app, short_input, {size_text(bytes - 1)}},
      {"input a byte long", mlp().app, long_input, {size_text(bytes + 1)}},
      // The card takes no start-up acknowledgement while a tile has faulted.
      {"a tile faults in its entry code",
       bad_start,
       mlp().input,
       {"generated host startup rendezvous: device timeout: HSP register 0x3030: expected 0, "
        "observed 1; "
        "supervisor states: ",
        fmt::format("\"{}:TEXCPT_INVALID_INSTR@{:#x}\"", faulting_tile,
                    qel_support::tile_memory::kEntryCode),
        "; device outputs: input@"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto card = std::make_shared<qel_standin::card::SimCard>();
    const qel_standin::card::SimCardRegistration registration("sim-run-stops", card);
    const auto output =
        run_host_with_options(c.app, bootloader_, configuration_, "sim:sim-run-stops", c.input, {});
    ASSERT_FALSE(output.has_value());
    expect_parts_in_order(output.error().message(), c.holds);
    const auto acknowledgements = std::ranges::count_if(card->trace().actions(), [](const auto& a) {
      return a.kind == qel_standin::card::HostAction::Kind::Store &&
             a.code == qel_driver::card_interface::kGs2 && a.value == 1;
    });
    EXPECT_EQ(acknowledgements, 1);
  }
}

// The tiles whose debug registers the host touched after its last access of GS2, that is
// after the final acknowledgement: the completion checks and anything that follows them.
std::set<std::uint32_t> tiles_read_after_the_final_acknowledgement(
    const qel_standin::card::HostTrace& trace) {
  namespace ci = qel_driver::card_interface;
  using Kind = qel_standin::card::HostAction::Kind;
  const auto& actions = trace.actions();
  const auto is_register = [](const qel_standin::card::HostAction& a) {
    return a.kind == Kind::Load || a.kind == Kind::Store;
  };
  std::size_t last_gs2 = 0;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (is_register(actions[i]) && actions[i].code == ci::kGs2) last_gs2 = i;
  }
  std::set<std::uint32_t> tiles;
  for (std::size_t i = last_gs2; i < actions.size(); ++i) {
    const std::uint64_t offset = actions[i].code;
    if (is_register(actions[i]) && offset >= ci::kTileDebugBase) {
      tiles.insert(
          static_cast<std::uint32_t>((offset - ci::kTileDebugBase) / ci::kTileDebugStride));
    }
  }
  return tiles;
}

TEST_F(SimRun, SummariesReadTheTilesAfterCompletionOnlyWhenDebugIsOn) {
  const auto completion =
      std::ranges::find(mlp().app.outputs, kRuntimeCompletionBinding, &qel_package::Binding::name);
  ASSERT_NE(completion, mlp().app.outputs.end());
  const std::uint32_t completion_tile = completion->slices.at(0).tile;
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "info");
    const qel_support_testing::CapturedLog log(debug ? "qel_runtime=debug,info" : "info");
    const auto card = std::make_shared<qel_standin::card::SimCard>();
    const qel_standin::card::SimCardRegistration registration("sim-run-trace", card);
    const auto output = run_host_with_options(mlp().app, bootloader_, configuration_,
                                              "sim:sim-run-trace", mlp().input, {});
    ASSERT_TRUE(output.has_value()) << output.error().message();
    const auto tiles = tiles_read_after_the_final_acknowledgement(card->trace());
    const auto states = log.fields_of("host exchange supervisor states");
    if (debug) {
      EXPECT_EQ(tiles.size(), mlp().app.tiles.size());
      ASSERT_EQ(states.size(), 1u);
      EXPECT_TRUE(
          states[0]["states"].get<std::string>().starts_with("0=0 [], 1=0 [], 2=0 [], 3=1472 ["));
      EXPECT_EQ(log.fields_of("host exchange device sources").size(), 1u);
    } else {
      EXPECT_EQ(tiles, std::set<std::uint32_t>{completion_tile});
      EXPECT_TRUE(states.empty());
    }
  }
}

// The card holds tiles in idle repeats and moves them through the host phases together; with the
// shortcut off every tile runs every phase itself. Both runs end with every tile in the same
// state, memory included, and the same output.
TEST_F(SimRun, TheIdleRepeatShortcutChangesNoTileStateAndNoOutput) {
  std::vector<std::shared_ptr<qel_standin::card::SimCard>> cards;
  std::vector<std::vector<std::uint8_t>> outputs;
  for (const bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "held" : "run every phase");
    const auto card = std::make_shared<qel_standin::card::SimCard>();
    card->tiles().hold_idle_repeats(hold);
    const qel_standin::card::SimCardRegistration registration("sim-run-idle-repeats", card);
    const auto output = run_host_with_options(mlp().app, bootloader_, configuration_,
                                              "sim:sim-run-idle-repeats", mlp().input, {});
    expect_verified(output);
    ASSERT_TRUE(output.has_value());
    cards.push_back(card);
    outputs.push_back(*output);
  }
  EXPECT_TRUE(outputs[0] == outputs[1]);
  const auto held = cards[0]->tiles().tiles();
  const auto reference = cards[1]->tiles().tiles();
  ASSERT_EQ(held.size(), reference.size());
  ASSERT_EQ(held.size(), mlp().app.tiles.size());
  for (std::size_t i = 0; i < held.size(); ++i) {
    const qel_standin::card::TileState& h = *held[i];
    const qel_standin::card::TileState& r = *reference[i];
    ASSERT_TRUE(h == r) << "tile " << h.physical << ": cycles " << h.cycles << " and " << r.cycles
                        << ", pc 0x" << std::hex << h.pc << " and 0x" << r.pc;
  }
}

TEST_F(SimRun, RandomInputsAndWeightsMatchADoublePrecisionProduct) {
  const sim_mlp::MlpValues values[] = {sim_mlp::random_values(64, 128, 2, 20261212)};
  const auto input = sim_mlp::host_input(mlp(), values);
  ASSERT_TRUE(input.has_value()) << input.error().message();
  const auto output =
      run_host_with_options(mlp().app, bootloader_, configuration_, "sim:", *input, {});
  ASSERT_TRUE(output.has_value()) << output.error().message();
  const auto matrix = sim_mlp::output_matrix(mlp(), *output);
  ASSERT_TRUE(matrix.has_value()) << matrix.error().message();
  const auto rows = sim_mlp::all_rows(64);
  const auto verified = sim_mlp::check_rows(values[0], *matrix, rows);
  EXPECT_TRUE(verified.has_value()) << verified.error().message();
  // The same data with each weight matrix read transposed must not pass: the check sees how
  // the blocks were routed, not only that numbers came back.
  EXPECT_FALSE(sim_mlp::check_rows(values[0], *matrix, rows, /*transposed=*/true).has_value());
}

}  // namespace
