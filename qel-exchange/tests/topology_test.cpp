/*
 * Checks the k730 topology. It covers the logical-to-physical numbering on sample tiles, that the
 * numbering is a bijection over all 1472 tiles, and out-of-range lookups. It also checks route
 * displacement, direction and time_to_mux on sample pairs and their range over every ordered pair,
 * the 1..4148 word-count limit, and lookups from several threads at once.
 */
#include "qel_exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace qel_exchange {
namespace {

TEST(Topology, K730NumberingExamples) {
  struct Case {
    std::uint16_t logical;
    std::uint16_t physical;
  };
  const Case cases[] = {{0, 0},     {1, 2},  {2, 64}, {45, 1410}, {46, 1409},
                        {47, 1411}, {91, 3}, {92, 4}, {1471, 63}};
  const Topology topology = Topology::k730();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logical);
    EXPECT_EQ(k730_logical_to_physical(c.logical), c.physical);
    EXPECT_EQ(topology.physical(c.logical), c.physical);
  }
}

TEST(Topology, K730IsABijectionOfAllTiles) {
  const Topology topology = Topology::k730();
  ASSERT_EQ(topology.tile_count(), 1472u);
  std::vector<int> seen(1472, 0);
  // Counting each physical tile's occurrences: all 1472 counts equal to one proves no tile is
  // missed or repeated.
  for (const std::uint16_t physical : topology.logical_to_physical) {
    ASSERT_LT(physical, 1472);
    ++seen[physical];
  }
  EXPECT_TRUE(std::ranges::all_of(seen, [](int n) { return n == 1; }));

  // Logical 1472 is one past the end and is reported by number. A default Topology has no tiles,
  // so even logical 0 fails.
  const auto outside = topology.physical(1472);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), ExchangeError::tile(1472));
  EXPECT_EQ(outside.error().message(), "logical tile 1472 is out of range");
  EXPECT_EQ(Topology{}.physical(0).error(), ExchangeError::tile(0));
}

TEST(Topology, DisplacementDirectionAndMuxTime) {
  struct Case {
    std::uint32_t source;
    std::uint32_t destination;
    std::int32_t displacement;
    std::uint32_t direction;
    std::int32_t mux_time;
  };
  // In these cases a positive displacement routes in direction 1 and a negative one in direction
  // 2.
  const Case cases[] = {
      {0, 2, 2, 1, -28},
      {1409, 0, -5, 2, 19},
      {0, 1409, 5, 1, -69},
      {1440, 0, -47, 2, 112},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " -> " << c.destination);
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement);
    EXPECT_EQ(direction(c.source, c.destination), c.direction);
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.mux_time);
  }
}

TEST(Topology, MuxTimeOverAllOrderedPairsStaysInRange) {
  const Topology topology = Topology::k730();
  std::int32_t lowest = 0;
  std::int32_t highest = 0;
  std::uint32_t highest_source = 0;
  std::uint32_t highest_destination = 0;
  for (const std::uint16_t source : topology.logical_to_physical) {
    for (const std::uint16_t destination : topology.logical_to_physical) {
      if (source == destination) continue;
      const std::int32_t mux = time_to_mux(source, destination);
      lowest = std::min(lowest, mux);
      // Strict comparison keeps the first pair, in logical order, that reaches the maximum; that
      // pair must be 1440 to 0.
      if (mux > highest) {
        highest = mux;
        highest_source = source;
        highest_destination = destination;
      }
    }
  }
  EXPECT_EQ(lowest, -78);
  EXPECT_EQ(highest, 112);
  EXPECT_EQ(time_to_mux(1440, 0), 112);
  EXPECT_EQ(highest_source, 1440u);
  EXPECT_EQ(highest_destination, 0u);
}

TEST(Topology, ValidateCount) {
  EXPECT_TRUE(validate_count(1).has_value());
  EXPECT_TRUE(validate_count(4148).has_value());
  EXPECT_EQ(validate_count(0).error(), ExchangeError::count(0));
  EXPECT_EQ(validate_count(4149).error(), ExchangeError::count(4149));
  EXPECT_EQ(validate_count(5000).error().message(), "exchange count 5000 is outside 1..=4148");
}

TEST(Topology, SharedTopologyIsReadConcurrently) {
  const Topology topology = Topology::k730();
  std::vector<std::vector<std::uint16_t>> results(4);
  std::vector<std::thread> readers;
  for (std::size_t t = 0; t < results.size(); ++t) {
    // Each thread writes only its own vector, so the threads share nothing but the const Topology.
    readers.emplace_back([&topology, &out = results[t]] {
      for (std::uint16_t logical = 0; logical < 1472; ++logical) {
        out.push_back(*topology.physical(logical));
      }
    });
  }
  for (auto& reader : readers) reader.join();
  for (const auto& out : results) EXPECT_EQ(out, topology.logical_to_physical);
}

}  // namespace
}  // namespace qel_exchange
