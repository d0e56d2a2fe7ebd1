// The card's side of loading: each way a batch can break the transport format is named, its
// mark is left untaken and nothing of it reaches tile memory; a sound batch loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel_driver/card_interface.hpp"
#include "qel_driver/device.hpp"
#include "qel_driver/host_buffer.hpp"
#include "qel_driver/loader.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_standin/card/sim_card.hpp"
#include "qel_standin/sdk_files.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_standin::card {
namespace {

namespace ci = qel_driver::card_interface;
namespace tm = qel_support::tile_memory;
using namespace std::chrono_literals;

// Little-endian 32-bit store at a byte offset, used both for descriptor words and for words inside
// a frame.
void put_u32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  qel_support::store_le(bytes, offset, value);
}

// A card with the bootloader installed on its first 64 tiles and a transport buffer attached,
// holding a sound batch: every slot one frame of 992 bytes of 0x5a.
struct LoadingCard {
  // Members initialise in declaration order: the card, then its registration under the name
  // Device::open looks up, then the device. The device must come after the registration.
  std::shared_ptr<SimCard> card = std::make_shared<SimCard>();
  SimCardRegistration registration{"loader-protocol-test", card};
  qel_driver::Device device = qel_driver::Device::open("sim:loader-protocol-test").value();
  qel_driver::HostBuffer transport =
      qel_driver::HostBuffer::allocate(ci::kTransportBufferBytes).value();
  // Logical tile index to physical tile id; frames are addressed to physical ids, tests pick tiles
  // by logical index.
  std::vector<std::uint16_t> physical = qel_exchange::Topology::k730().logical_to_physical;

  LoadingCard() {
    // The bootloader goes onto the first 64 tiles only, which is why a frame for logical tile 64
    // is refused below.
    auto loader = qel_driver::Loader::create(device, qel_standin::bootloader_elf("svc 1").value());
    EXPECT_TRUE(loader.has_value());
    EXPECT_TRUE(loader->install_bootloader(64).has_value());
    EXPECT_TRUE(device.write_config(ci::kHostBufferSetup, ci::kHostBufferSetupValue).has_value());
    EXPECT_TRUE(device.attach_buffer(0, transport.data(), transport.size()).has_value());
    const std::vector<std::uint8_t> image(992, 0x5a);
    // Descriptor layout: slot i's 8 bytes at 8 × i hold the frame offset and then the frame count
    // (1). Frames begin at 4096 with a 1024-byte stride, so every byte from 512 up to the frames
    // belongs to the descriptor area and must stay zero.
    for (std::uint32_t slot = 0; slot < 64; ++slot) {
      const std::size_t at = 4096 + 1024 * slot;
      put_u32(transport.bytes_mut(), 8 * slot, static_cast<std::uint32_t>(at));
      put_u32(transport.bytes_mut(), 8 * slot + 4, 1);
      // The frame is addressed to the slot's own physical tile, so by default slot i loads logical
      // tile i.
      const auto frame = qel_driver::frame_tile(physical[slot], image).value();
      std::ranges::copy(frame, transport.bytes_mut().begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  // The destructor body runs before the members are destroyed, so the card lets go of the buffer
  // while transport is still alive.
  ~LoadingCard() { device.detach_buffer(0); }

  [[nodiscard]] std::span<std::uint8_t> bytes() { return transport.bytes_mut(); }
  [[nodiscard]] std::uint32_t loaded_word(std::uint16_t tile) const {
    // The image's first word lands at the entry code, so 0x5a5a5a5a here means the frame arrived.
    return card->tiles().tile(tile)->memory.read32(tm::kEntryCode).value();
  }
};

TEST(LoaderProtocol, NamesABrokenBatchAndLeavesItsMark) {
  struct Case {
    const char* name;
    std::function<void(LoadingCard&)> change;
    std::string violation;
  };
  // Each case breaks one rule. Byte 600 lies in the reserved descriptor bytes. An offset of 1024
  // points into the descriptor area. An offset 512 bytes before the end leaves no room for a
  // 1024-byte frame, and the message gives that offset in decimal. Frame word 1 retargets slot 5
  // at logical tile 64, which has no bootloader. Word 2 loses the last-frame flag. Byte 1020
  // damages slot 7's trailer.
  const Case cases[] = {
      {"reserved descriptor bytes", [](LoadingCard& c) { c.bytes()[600] = 1; },
       "loader batch 0: the descriptor area's reserved bytes are not zero"},
      {"a slot without frames", [](LoadingCard& c) { put_u32(c.bytes(), 8 * 3 + 4, 0); },
       "loader batch 0: slot 3 has no frames"},
      {"frames inside the descriptor area", [](LoadingCard& c) { put_u32(c.bytes(), 8 * 2, 1024); },
       "loader batch 0: slot 2's 1 frames at 1024 lie outside the transport buffer"},
      {"frames past the buffer",
       [](LoadingCard& c) {
         put_u32(c.bytes(), 0, static_cast<std::uint32_t>(ci::kTransportBufferBytes - 512));
       },
       "loader batch 0: slot 0's 1 frames at 42212864 lie outside the transport buffer"},
      {"a tile without the bootloader",
       [](LoadingCard& c) { put_u32(c.bytes(), 4096 + 1024 * 5 + 4, c.physical[64]); },
       "loader batch 0: slot 5 loads tile " +
           std::to_string(qel_exchange::Topology::k730().logical_to_physical[64]) +
           ", which has no bootloader"},
      {"a missing last-frame flag", [](LoadingCard& c) { put_u32(c.bytes(), 4096 + 8, 0); },
       "loader batch 0: frame 0 of tile " +
           std::to_string(qel_exchange::Topology::k730().logical_to_physical[0]) +
           " in slot 0 is malformed"},
      {"a damaged trailer", [](LoadingCard& c) { c.bytes()[4096 + 1024 * 7 + 1020] = 0; },
       "loader batch 0: frame 0 of tile " +
           std::to_string(qel_exchange::Topology::k730().logical_to_physical[7]) +
           " in slot 7 is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadingCard card;
    c.change(card);
    // The fence orders the edited bytes before the hand-over; without it an extra violation would
    // be named (see the fence test).
    card.device.fence();
    ASSERT_TRUE(card.device.set_mark(1).has_value());
    // A broken batch leaves the mark untaken, so the wait fails at its timeout rather than
    // succeeding.
    EXPECT_FALSE(card.device.wait_mark(ci::kGs1, 0, 10s).has_value());
    EXPECT_EQ(card.card->trace().violations(), std::vector<std::string>{c.violation});
    // The batch is all or nothing: no tile holds its frame.
    EXPECT_EQ(card.card->tiles().tile(card.physical[0])->memory.read32(tm::kEntryCode), 0u);
    EXPECT_EQ(card.card->loader().batches(), 0u);
  }
}

TEST(LoaderProtocol, ASoundBatchLoadsAndTheSentinelStartsTheTiles) {
  LoadingCard card;
  card.device.fence();
  ASSERT_TRUE(card.device.set_mark(1).has_value());
  ASSERT_TRUE(card.device.wait_mark(ci::kGs1, 0, 10s).has_value());
  // Slot 63, the last one, loaded too.
  EXPECT_EQ(card.loaded_word(card.physical[63]), 0x5a5a5a5au);
  EXPECT_EQ(card.card->loader().stage(), TileLoader::Stage::Loading);

  // A buffer filled entirely with the sentinel byte is read as the start signal, not as another
  // batch.
  std::ranges::fill(card.bytes(), ci::kExecuteSentinelByte);
  card.device.fence();
  ASSERT_TRUE(card.device.set_mark(1).has_value());
  ASSERT_TRUE(card.device.wait_mark(ci::kGs1, 0, 10s).has_value());
  EXPECT_EQ(card.card->loader().stage(), TileLoader::Stage::Started);
  // The first mark after starting is recorded as the tiles' initial mark.
  ASSERT_TRUE(card.device.set_mark(0x17).has_value());
  EXPECT_EQ(card.card->loader().initial_mark(), 0x17u);
  // 0x5a5a5a5a is no word the tiles know: each stopped at its entry code.
  const TileState* tile = card.card->tiles().tile(card.physical[10]);
  ASSERT_TRUE(tile->fault.has_value());
  EXPECT_EQ(tile->fault->pc, tm::kEntryCode);
  // front() is streamed only when the expectation fails, that is, only when the list is non-empty.
  EXPECT_TRUE(card.card->trace().violations().empty()) << card.card->trace().violations().front();
}

// Tiles take their frames side by side, each its own slots' frames in slot order: a tile named
// by three slots (2, its own 3 and 9) keeps what the last one brought.
TEST(LoaderProtocol, ATileOfSeveralSlotsKeepsTheLastSlotsFrames) {
  LoadingCard card;
  // Slots 9 and 2 are retargeted at logical tile 3, whose own slot 3 still carries 0x5a. In slot
  // order (2, 3, 9) slot 9 comes last, so 0x66 must win over 0x77 and 0x5a.
  for (const auto& [slot, byte] : {std::pair{9u, std::uint8_t{0x66}}, {2u, std::uint8_t{0x77}}}) {
    const auto frame =
        qel_driver::frame_tile(card.physical[3], std::vector<std::uint8_t>(992, byte));
    ASSERT_TRUE(frame.has_value());
    std::ranges::copy(*frame, card.bytes().begin() + 4096 + 1024 * std::ptrdiff_t{slot});
  }
  card.device.fence();
  ASSERT_TRUE(card.device.set_mark(1).has_value());
  ASSERT_TRUE(card.device.wait_mark(ci::kGs1, 0, 10s).has_value());
  EXPECT_TRUE(card.card->trace().violations().empty()) << card.card->trace().violations().front();
  EXPECT_EQ(card.loaded_word(card.physical[3]), 0x66666666u);
  // A neighbouring tile whose slot was not touched keeps its own frame.
  EXPECT_EQ(card.loaded_word(card.physical[8]), 0x5a5a5a5au);
}

// The host writes the transport buffer only after the card took its last mark, so a fence
// between that and the next mark is the only one that orders the writes before the hand-over.
TEST(LoaderProtocol, AHandOverThatNoFencePrecededIsNamed) {
  struct Case {
    const char* name;
    bool fence_before_batch;
    bool fence_before_sentinel;  // after the sentinel's writes
    std::vector<std::string> violations;
  };
  // Both hand-overs write mark 1, so this one text names whichever of them was unfenced.
  const std::string batch =
      "mark 1 written to 0x302c handed over host memory that no fence preceded";
  const Case cases[] = {
      {"both fenced", true, true, {}},
      {"the batch unfenced", false, true, {batch}},
      // The batch's fence came before the card took the batch's mark.
      {"the sentinel unfenced", true, false, {batch}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadingCard card;
    // Drops the fixture's own actions so the fence count below covers only this case.
    card.card->trace().clear_actions();
    if (c.fence_before_batch) card.device.fence();
    ASSERT_TRUE(card.device.set_mark(1).has_value());
    ASSERT_TRUE(card.device.wait_mark(ci::kGs1, 0, 10s).has_value());
    std::ranges::fill(card.bytes(), ci::kExecuteSentinelByte);
    if (c.fence_before_sentinel) card.device.fence();
    ASSERT_TRUE(card.device.set_mark(1).has_value());
    ASSERT_TRUE(card.device.wait_mark(ci::kGs1, 0, 10s).has_value());
    // An unfenced hand-over is named but taken, as a card would take it.
    EXPECT_EQ(card.card->loader().stage(), TileLoader::Stage::Started);
    EXPECT_EQ(card.card->trace().violations(), c.violations);
    const auto described = card.card->trace().described();
    // The bools add as 0 or 1, so exactly the fences issued here appear in the trace.
    EXPECT_EQ(std::ranges::count(described, std::string("fence")),
              c.fence_before_batch + c.fence_before_sentinel);
  }
}

TEST(LoaderProtocol, AutoloaderCommandsMustDescribeTheStagedWords) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stores;
    std::string violation;
    bool installs = false;
  };
  // Control 0 followed by 256 data words of 4 bytes stages exactly 1 KiB.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> kib_of_words = {{ci::kAutoloaderControl, 0}};
  for (int i = 0; i < 256; ++i) kib_of_words.emplace_back(ci::kAutoloaderData, 0x11);
  // Takes the staged KiB and appends the commands under test.
  auto then = [&](std::vector<std::pair<std::uint32_t, std::uint32_t>> more) {
    auto stores = kib_of_words;
    stores.insert(stores.end(), more.begin(), more.end());
    return stores;
  };
  // The last case shows the accepted pair: descriptor 0x2000400 with stage command 0x10013f. The
  // stage-command cases each change one of these two words, and the short case stages one 4-byte
  // word where 1 to 4 whole KiB are required.
  const Case cases[] = {
      {"install before staging",
       then({{ci::kAutoloaderDescriptor, 0x209c001}, {ci::kAutoloaderControl, 0x13f}}),
       "autoloader install command before the words were staged"},
      {"wrong size in the stage descriptor",
       then({{ci::kAutoloaderDescriptor, 0x2000800}, {ci::kAutoloaderControl, 0x10013f}}),
       "autoloader stage command 0x10013f with descriptor 0x2000800 does not describe 1024 staged "
       "bytes"},
      {"wrong load pointer",
       then({{ci::kAutoloaderDescriptor, 0x2000400}, {ci::kAutoloaderControl, 0x10013e}}),
       "autoloader stage command 0x10013e with descriptor 0x2000400 does not describe 1024 staged "
       "bytes"},
      {"a word short",
       {{ci::kAutoloaderControl, 0},
        {ci::kAutoloaderData, 1},
        {ci::kAutoloaderDescriptor, 0x2000400},
        {ci::kAutoloaderControl, 0x100100}},
       "autoloader staged 4 bytes, not 1 to 4 whole KiB"},
      {"a second command while busy",
       then({{ci::kAutoloaderDescriptor, 0x2000400},
             {ci::kAutoloaderControl, 0x10013f},
             {ci::kAutoloaderDescriptor, 0x209c001},
             {ci::kAutoloaderControl, 0x13f}}),
       "autoloader command 0x13f while the last one is busy", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own card and registration under the same name; the registration ends with
    // the iteration, before the next case registers again.
    auto card = std::make_shared<SimCard>();
    SimCardRegistration registration{"loader-protocol-test", card};
    auto device = qel_driver::Device::open("sim:loader-protocol-test").value();
    for (const auto& [offset, value] : c.stores)
      ASSERT_TRUE(device.write_config(offset, value).has_value());
    EXPECT_EQ(card->trace().violations(), std::vector<std::string>{c.violation});
    // Only the busy case expects a bootloader afterwards; in every other case none is installed.
    EXPECT_EQ(card->autoloader().bootloader().empty(), !c.installs);
  }
}

}  // namespace
}  // namespace qel_standin::card
