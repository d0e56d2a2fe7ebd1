// The compact exchange/compute run against the unrolled steps it stands for, on two tiles that
// exchange a GEMM operand through the card's timed exchange.
#include <gtest/gtest.h>

#include <omp.h>

#include <bit>

#include "block_fixture.hpp"
#include "card_fixture.hpp"
#include "qel_exchange/plan_patches.hpp"
#include "qel_exchange/topology.hpp"

namespace {

using namespace card_test;
using qel_runtime::BlockLayout;

constexpr std::uint32_t kBarrier = 0x4d100;
constexpr std::uint32_t kKernel = 0x4d200;
constexpr std::uint32_t kRunRoutine = 0x4d300;
constexpr std::uint32_t kTable = 0x4d400;
constexpr std::uint32_t kPlans[2] = {0x58000, 0x58040};
// The shared row of a tile that takes no part in a step.
constexpr std::uint32_t kInactivePlan = 0x58080;
const Words kInactiveRow = {qel_exchange::kInactiveRowWord, 0x41800001, qel_exchange::kReturnWord};
constexpr std::uint32_t kAcc = 0x80000;
constexpr std::uint32_t kOwnLeft[2] = {0xa0000, 0xa0100};
constexpr std::uint32_t kRight = 0xc0000;
constexpr std::uint32_t kReceived = 0x50000;
constexpr std::uint32_t kRows = 1;
constexpr std::uint32_t kInner = 8;

struct Variant {
  const char* name;
  bool compact;
};

// Tile 0 sends its left block of iteration i to tile 1, which multiplies what it received;
// tile 0 multiplies its first block each time. A third step is inactive on both tiles (no
// barrier, no transfer), so tile 1 multiplies the second block once more.
void load_tiles(CardFixture& f, bool compact, const Matrix (&left)[2], const Matrix& right) {
  const auto topology = qel_exchange::Topology::k730();
  const std::uint16_t sender = f.physical(0);
  for (std::uint16_t logical = 0; logical < 2; ++logical) {
    f.load_words(logical, kBarrier, {svc(1), br(7)});
    f.load_words(logical, kKernel, {setzi(0, kInner), setzi(1, kRows), svc(0x22), br(10)});
    f.load_words(logical, kRunRoutine, {svc(8), br(9)});
    f.load_words(logical, kInactivePlan, kInactiveRow);
    store_block(f.card.tile(f.physical(logical))->memory, kRight, BlockLayout::AmpB8x16, right);
  }
  // Both iterations: the same transfer, from a different block each time.
  for (std::size_t i = 0; i < 2; ++i) {
    auto plan = topology.point_to_point(0, 1, kRows * kInner).value();
    ASSERT_TRUE(qel_exchange::patch_sender_address(plan.sender, kOwnLeft[i]));
    auto receiver = qel_exchange::finalize_point_receiver(plan.receiver, sender).value();
    ASSERT_TRUE(qel_exchange::patch_receiver_address(receiver, kReceived));
    f.load_words(0, kPlans[i], Words(plan.sender.begin(), plan.sender.end()));
    f.load_words(1, kPlans[i], Words(receiver.begin(), receiver.end()));
    store_block(f.card.tile(sender)->memory, kOwnLeft[i], BlockLayout::AmpA8, left[i]);
  }

  for (std::uint16_t logical = 0; logical < 2; ++logical) {
    const std::uint32_t input = logical == 0 ? kOwnLeft[0] : kReceived;
    Words body;
    if (compact) {
      f.load_words(logical, kTable, {kPlans[0] | 1, kPlans[1] | 1, kInactivePlan});
      body = {setzi(2, 3),      setzi(3, kTable),  setzi(4, kAcc),      setzi(5, input),
              setzi(6, kRight), setzi(7, kKernel), call(9, kRunRoutine)};
    } else {
      for (std::size_t i = 0; i < 3; ++i) {
        Words step = {0x41800003};
        if (i < 2) step.push_back(call(7, kBarrier));
        step.insert(step.end(), {call(10, i < 2 ? kPlans[i] : kInactivePlan), setzi(2, kAcc),
                                 setzi(3, input), setzi(4, kRight), call(10, kKernel)});
        body.insert(body.end(), step.begin(), step.end());
      }
    }
    body.push_back(svc(2));
    f.load_program(logical, with_start(logical, body));
    // The accumulator starts at zero, as an initialising product would leave it.
    store_block(f.card.tile(f.physical(logical))->memory, kAcc, BlockLayout::AmpC16,
                Matrix{kRows, 64, std::vector<float>(std::size_t{kRows} * 64)});
  }
}

TEST(ComputeRun, DoesWhatTheUnrolledStepsDo) {
  const Matrix left[2] = {pattern(kRows, kInner, 11), pattern(kRows, kInner, 12)};
  const Matrix right = pattern(kInner, 64, 13);

  // What tile 1 must hold: the received blocks multiplied in order, the last one twice.
  Matrix expected{kRows, 64, std::vector<float>(64)};
  for (const Matrix& l : {left[0], left[1], left[1]}) {
    for (std::uint32_t c = 0; c < 64; ++c) {
      float sum = expected.at(0, c);
      for (std::uint32_t k = 0; k < kInner; ++k) sum = sum + l.at(0, k) * right.at(k, c);
      expected.at(0, c) = sum;
    }
  }

  for (const Variant v : {Variant{"unrolled", false}, Variant{"compact run", true}}) {
    SCOPED_TRACE(v.name);
    CardFixture f;
    load_tiles(f, v.compact, left, right);
    f.card.start();
    const auto report = f.card.run();
    EXPECT_EQ(report.releases, 6u);
    for (std::uint16_t logical = 0; logical < 2; ++logical) {
      SCOPED_TRACE(logical);
      const auto& t = f.tile(logical);
      ASSERT_TRUE(t.completed) << (t.fault ? fault_code_name(t.fault->code) : "running");
      EXPECT_EQ(t.exchange_syncs, 6u);
    }
    const auto& receiver = f.tile(1);
    EXPECT_EQ(bits(load_block(receiver.memory, kAcc, BlockLayout::AmpC16, kRows, 64)),
              bits(expected));
    EXPECT_EQ(bits(load_block(receiver.memory, kReceived, BlockLayout::AmpA8, kRows, kInner)),
              bits(left[1]));
  }
}

// Tiles share nothing between releases, so neither the pool's size nor how a call's word
// budget is cut up may change what the card computes or counts.
TEST(ComputeRun, NeitherThePoolSizeNorTheBudgetChangesTheOutcome) {
  const Matrix left[2] = {pattern(kRows, kInner, 21), pattern(kRows, kInner, 22)};
  const Matrix right = pattern(kInner, 64, 23);
  // Per tile: its cycle counter and its accumulator's bits.
  using Outcome = std::vector<std::pair<std::uint64_t, std::vector<std::uint32_t>>>;
  const auto run = [&](int threads, std::uint64_t budget) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    CardFixture f;
    load_tiles(f, true, left, right);
    f.card.start();
    while (f.card.run(budget).words != 0) {
    }
    omp_set_num_threads(saved);
    Outcome out;
    for (std::uint16_t logical = 0; logical < 2; ++logical) {
      const auto& t = f.tile(logical);
      EXPECT_TRUE(t.completed);
      out.emplace_back(t.cycles, bits(load_block(t.memory, kAcc, BlockLayout::AmpC16, kRows, 64)));
    }
    return out;
  };
  const Outcome reference = run(1, qel_standin::card::kRunWordBudget);
  EXPECT_EQ(run(4, qel_standin::card::kRunWordBudget), reference);
  EXPECT_EQ(run(4, 3), reference);
}

}  // namespace
