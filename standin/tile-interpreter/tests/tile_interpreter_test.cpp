#include "qel_standin/tile_interpreter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qel_exchange/words.hpp"

namespace {

using namespace qel_standin;
namespace qx = qel_exchange;

constexpr std::uint32_t kProgram = 0x60000;
constexpr std::uint32_t kComplete = 0x4d000;
constexpr std::uint32_t kKernel = 0x4d100;
constexpr std::uint32_t kStackTop = 0x4c800;

std::vector<std::uint8_t> bytes_of(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> out;
  for (const std::uint32_t w : words) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(w >> s));
  }
  return out;
}

std::uint32_t setzi(std::uint8_t r, std::uint32_t v) { return *qx::encode_setzi_m(r, v); }
std::uint32_t call(std::uint32_t target, std::uint8_t link) {
  return *qx::encode_call_m_immediate(link, target);
}
std::uint32_t jump_to_complete_0() { return setzi(0, kComplete); }

// Runs `words` at kProgram; every kernel call records m2 and every sync its selector.
struct Harness {
  TileMemory memory;
  std::vector<std::string> events;
  std::expected<TileRunSummary, TileFault> run(const std::vector<std::uint32_t>& words,
                                               bool kernel_fails = false) {
    EXPECT_TRUE(memory.write(kProgram, bytes_of(words)));
    TileHooks hooks;
    hooks.routine = [&](std::uint32_t, const Routine& routine, TileRegisters& r,
                        TileMemory&) -> std::expected<RoutineAction, std::string> {
      if (routine.name == "complete") return RoutineAction::Stop;
      if (kernel_fails) return std::unexpected(std::string("bad operand"));
      events.push_back(routine.name + " " + std::to_string(r.m[2]));
      r.m[2] = 0xdead;  // routines may clobber argument registers
      return RoutineAction::Return;
    };
    hooks.sync = [&](std::uint32_t address, std::uint8_t selector, const TileRegisters& r) {
      events.push_back("sync " + std::to_string(selector) + " at " + std::to_string(address) +
                       " c166=" + std::to_string(r.control[166]));
    };
    TileInterpreter tile(memory, {{kComplete, {"complete", 0}}, {kKernel, {"kernel", 10}}},
                         std::move(hooks));
    tile.registers().m[11] = kStackTop;
    return tile.run(kProgram, 1000);
  }
};

TEST(TileInterpreter, CallsReturnThroughTheLinkRegisterAndStopAtCompletion) {
  Harness h;
  const auto summary = h.run({
      setzi(8, 1),
      *qx::encode_put_special_m(166, 8),  // put $c166, $m8
      qx::kPlanEntryWord,                 // sync 3
      setzi(2, 0x111),
      call(kKernel, 10),  // kernel 273
      setzi(2, 0x222),
      call(kKernel, 10),  // kernel 546
      jump_to_complete_0(),
      qx::br_m(0),
  });
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->words, 9u);
  EXPECT_EQ(summary->routine_calls, 3u);
  EXPECT_EQ(summary->stop_address, kComplete);
  EXPECT_EQ(h.events,
            (std::vector<std::string>{"sync 3 at " + std::to_string(kProgram + 8) + " c166=1",
                                      "kernel 273", "kernel 546"}));
}

TEST(TileInterpreter, CountsALoopDownThroughTheStack) {
  // Counter frame on the stack, loop body calls the kernel, brz leaves after three passes.
  const std::uint32_t head = kProgram + 12;
  const std::uint32_t done = kProgram + 4 * 11;
  Harness h;
  const auto summary = h.run({
      *qx::encode_add_m_immediate(11, 11, -8),
      setzi(0, 3),
      *qx::encode_st32_m_immediate(0, 11, 15, 0),
      setzi(2, 7),
      call(kKernel, 10),  // head
      *qx::encode_ld32_m_immediate(0, 11, 15, 0),
      *qx::encode_add_m_immediate(0, 0, -1),
      *qx::encode_st32_m_immediate(0, 11, 15, 0),
      *qx::encode_brz_m_immediate(0, done),
      setzi(0, head),
      qx::br_m(0),
      *qx::encode_add_m_immediate(11, 11, 8),  // done
      jump_to_complete_0(),
      qx::br_m(0),
  });
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(h.events, (std::vector<std::string>(3, "kernel 7")));
  EXPECT_EQ(h.memory.read32(kStackTop - 8), 0u);
}

TEST(TileInterpreter, ReportsFaultsWithAddressAndWord) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> words;
    bool kernel_fails;
    TileFault::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"unknown word",
       {setzi(1, 1), 0x40c00000},
       false,
       TileFault::Kind::UnknownWord,
       "tile fault at 0x60004: unknown word 0x40c00000"},
      {"fetch outside memory",
       {setzi(0, 0x100), qx::br_m(0)},
       false,
       TileFault::Kind::FetchOutOfRange,
       "tile fault at 0x100: instruction fetch outside tile memory"},
      {"misaligned fetch",
       {setzi(0, 0x60002), qx::br_m(0)},
       false,
       TileFault::Kind::FetchOutOfRange,
       "tile fault at 0x60002: unaligned instruction fetch"},
      {"load outside memory",
       {setzi(1, 0xe8000), *qx::encode_ld32_m_immediate(0, 1, 15, 0)},
       false,
       TileFault::Kind::MemoryAccess,
       "tile fault at 0x60004: word 0x0110f000 accesses 0xe8000 outside tile memory"},
      {"unaligned store",
       {setzi(1, 0x4c002), *qx::encode_st32_m_immediate(0, 1, 15, 0)},
       false,
       TileFault::Kind::MemoryAccess,
       "tile fault at 0x60004: word 0x4f10f000 makes an unaligned access to 0x4c002"},
      // The word offset counts words: one word past the last one is outside.
      {"load at a word offset past the end",
       {setzi(1, 0xe7ffc), *qx::encode_ld32_m_immediate(0, 1, 15, 1)},
       false,
       TileFault::Kind::MemoryAccess,
       "tile fault at 0x60004: word 0x0110f001 accesses 0xe8000 outside tile memory"},
      {"store at a word offset past the end",
       {setzi(1, 0xe7ff0), *qx::encode_st32_m_immediate(0, 1, 15, 4)},
       false,
       TileFault::Kind::MemoryAccess,
       "tile fault at 0x60004: word 0x4f10f004 accesses 0xe8000 outside tile memory"},
      {"routine refuses",
       {call(kKernel, 10)},
       true,
       TileFault::Kind::Routine,
       "tile fault at 0x4d100: kernel: bad operand"},
      {"endless loop",
       {setzi(0, kProgram), qx::br_m(0)},
       false,
       TileFault::Kind::WordLimit,
       "tile fault at 0x60000: no completion after 1000 words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto summary = h.run(c.words, c.kernel_fails);
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().kind, c.kind);
    EXPECT_EQ(summary.error().message(), c.message);
  }
}

TEST(TileMemory, RefusesAccessesOutsideItsRangeOrOffAlignment) {
  TileMemory memory(0x4c000, 0x4c010);
  EXPECT_TRUE(memory.write32(0x4c00c, 0x11223344));
  EXPECT_EQ(memory.read32(0x4c00c), 0x11223344u);
  EXPECT_FALSE(memory.write32(0x4c010, 1));
  EXPECT_FALSE(memory.read32(0x4bffc).has_value());
  EXPECT_FALSE(memory.read32(0x4c002).has_value());
  const std::uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(memory.write(0x4c00c, five));
  EXPECT_TRUE(memory.write(0x4c00c, std::span(five).first(4)));
  EXPECT_EQ(memory.read32(0x4c00c), 0x04030201u);
  EXPECT_FALSE(memory.contains(0xffffffff, 2));
}

TEST(TileMemory, StoresOnlyWrittenPagesAndReadsAcrossPageBoundaries) {
  TileMemory memory;
  EXPECT_EQ(memory.resident_pages(), 0u);
  EXPECT_EQ(memory.read32(0xe7ffc), 0u);

  // Six bytes straddling the boundary between the first and second page.
  const std::uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(memory.write(0x4cffd, bytes));
  EXPECT_EQ(memory.resident_pages(), 2u);
  std::uint8_t back[8] = {};
  ASSERT_TRUE(memory.read(0x4cffc, back));
  EXPECT_THAT(back, testing::ElementsAre(0, 1, 2, 3, 4, 5, 6, 0));
  EXPECT_EQ(memory.read32(0x4d000), 0x00060504u);

  // A read through pages never written fills zeros and stores nothing.
  std::vector<std::uint8_t> span(3 * TileMemory::kPageBytes, 0xee);
  ASSERT_TRUE(memory.read(0x60000, span));
  EXPECT_TRUE(std::ranges::all_of(span, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(memory.resident_pages(), 2u);
  EXPECT_FALSE(memory.read(0xe7ffc, std::span(back).first(5)));
}

// With a pattern for unwritten words, the bytes a write does not reach keep reading as the
// pattern, by address modulo 4 whatever the base, and equality looks at what reads, not at which
// pages hold storage.
TEST(TileMemory, UnwrittenBytesReadAsThePatternAndCompareByContents) {
  constexpr std::uint32_t kPattern = 0xffbadbad;
  // Three pages from 0x4c002; the word at 0x4d000 straddles the first two.
  TileMemory memory(0x4c002, 0x4f002, kPattern);
  ASSERT_TRUE(memory.write32(0x4d000, 0x11223344));
  EXPECT_EQ(memory.resident_pages(), 2u);
  EXPECT_EQ(memory.read32(0x4d000), 0x11223344u);
  EXPECT_EQ(memory.read32(0x4cffc), kPattern);  // the rest of the pages it was written to
  EXPECT_EQ(memory.read32(0x4d004), kPattern);
  EXPECT_EQ(memory.read32(0x4e004), kPattern);  // a page without storage
  std::uint8_t bytes[5] = {};
  ASSERT_TRUE(memory.read(0x4c002, bytes));
  EXPECT_THAT(bytes, testing::ElementsAre(0xba, 0xff, 0xad, 0xdb, 0xba));

  // A write that covers the page at 0x4d000 and reaches into its neighbours: around it, the
  // pages before and after still read as the pattern.
  std::vector<std::uint8_t> block(TileMemory::kPageBytes + 8, 0x5a);
  TileMemory covered(0x4c000, 0x4f000, kPattern);
  ASSERT_TRUE(covered.write(0x4cffc, block));
  EXPECT_EQ(covered.resident_pages(), 3u);
  EXPECT_EQ(covered.read32(0x4cff8), kPattern);
  EXPECT_EQ(covered.read32(0x4cffc), 0x5a5a5a5au);
  EXPECT_EQ(covered.read32(0x4e000), 0x5a5a5a5au);
  EXPECT_EQ(covered.read32(0x4e004), kPattern);
  EXPECT_EQ(covered.read32(0x4c000), kPattern);

  TileMemory same(0x4c002, 0x4f002, kPattern);
  ASSERT_TRUE(same.write32(0x4d000, 0x11223344));
  // The pattern written explicitly into the page that `memory` never stored.
  ASSERT_TRUE(same.write32(0x4e004, kPattern));
  EXPECT_TRUE(memory == same);
  ASSERT_TRUE(same.write32(0x4e008, 0));
  EXPECT_FALSE(memory == same);
  EXPECT_FALSE(memory == TileMemory(0x4c002, 0x4f002));
}

// A tile's memory moves when its tile starts afresh: the written pages go along, and the memory
// moved into gives up its own.
TEST(TileMemory, KeepsWhatWasWrittenWhenMoved) {
  TileMemory memory(0x4c000, 0x4f000, 0xffbadbad);
  ASSERT_TRUE(memory.write32(0x4d000, 0x11223344));
  TileMemory moved(std::move(memory));
  EXPECT_EQ(moved.read32(0x4d000), 0x11223344u);
  EXPECT_EQ(moved.read32(0x4e000), 0xffbadbadu);
  EXPECT_EQ(moved.resident_pages(), 1u);

  TileMemory other(0x4c000, 0x4f000, 0xffbadbad);
  ASSERT_TRUE(other.write32(0x4c000, 7));
  other = std::move(moved);
  EXPECT_EQ(other.read32(0x4d000), 0x11223344u);
  EXPECT_EQ(other.read32(0x4c000), 0xffbadbadu);
  EXPECT_EQ(other.resident_pages(), 1u);
}

}  // namespace
