// Completion checks and failure summaries on the card model: tiles put in known run states, the
// synchronisation registers answered by small handlers.
#include "qel_runtime/completion_checks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qel_driver/card_interface.hpp"
#include "qel_driver/device.hpp"
#include "qel_driver/host_session.hpp"
#include "qel_package/application.hpp"
#include "qel_runtime/host_run.hpp"
#include "qel_standin/card/sim_card.hpp"
#include "qel_standin/card/tile_state.hpp"
#include "qel_support/bytes.hpp"

namespace qel_runtime {
namespace {

namespace ci = qel_driver::card_interface;
using qel_standin::card::RunState;

constexpr std::uint32_t kCompletionAddress = 0x5c000;
constexpr std::uint32_t kInputAddress = 0x60000;
constexpr std::uint32_t kOutputAddress = 0x61000;

qel_package::Binding binding(std::string name, std::uint32_t tile, std::uint32_t address) {
  qel_package::Binding b;
  b.name = std::move(name);
  b.slices.push_back({.tile = tile, .tile_address = address, .file_offset = 0, .size = 4});
  return b;
}

// Tiles 5 (the completion tile), 6 and 7; completion word and milestone word at 0x5c000/0x5c004.
struct CompletionCard {
  std::shared_ptr<qel_standin::card::SimCard> card = std::make_shared<qel_standin::card::SimCard>();
  qel_standin::card::SimCardRegistration registration{"completion-test", card};
  qel_driver::Device device = qel_driver::Device::open("sim:completion-test").value();
  qel_package::Application app;

  CompletionCard() {
    for (const std::uint32_t tile : {5u, 6u, 7u}) {
      qel_package::TileImage image;
      image.physical_tile = tile;
      image.diagnostic_address = kCompletionAddress;
      app.tiles.push_back(image);
    }
    app.inputs.push_back(binding("x", 6, kInputAddress));
    app.outputs.push_back(binding("runtime-completion", 5, kCompletionAddress));
    app.outputs.push_back(binding("y", 7, kOutputAddress));
    store(6, kInputAddress, 0xabc);
    store(5, kCompletionAddress + 4, 0x11);
    store(7, kOutputAddress, 0);  // the card model keeps state only for tiles that were written
    // The other milestone words, zero in the synchronisation area of a tile image: on the card
    // model memory that nothing wrote reads as its poison pattern.
    store(6, kCompletionAddress + 4, 0);
    store(7, kCompletionAddress + 4, 0);
  }

  void store(std::uint16_t tile, std::uint32_t address, std::uint32_t value) {
    EXPECT_TRUE(card->tiles().load(tile, address, qel_support::le_bytes(value)));
  }
  qel_standin::card::TileState& tile(std::uint16_t n) { return *card->tiles().tile(n); }
  void run(std::uint16_t n) {
    tile(n).run_state = RunState::Running;
    tile(n).wait = qel_standin::card::Wait::HostAck;
  }
  void complete(std::uint32_t word) {
    store(5, kCompletionAddress, word);
    tile(5).run_state = RunState::Trapped;
    tile(5).status = 0;
    tile(5).pc = 0x4c120;
  }
};

TEST(CompletionChecks, SummariesNameStatesExceptionsAndWords) {
  CompletionCard c;
  c.run(6);
  c.tile(7).raise(qel_standin::card::FaultCode::ExchangeError, 0x50a0c);
  EXPECT_EQ(
      supervisor_state_summary(c.device, c.app),
      "0=1 [5], 1=1 [6], 2=0 [], 3=1 [7], errors=0, supervisor_exceptions=[\"7:TEXCPT_EXERR@0x50a0c\"], "
      "active_contexts=[\"6:[1, 0, 0, 0, 0, 0, 0]/[]\"], milestones=[\"5:0x11\", \"6:0x0\", \"7:0x0\"]");
  // Inputs first; the completion word never appears; a zero word keeps its eight digits.
  EXPECT_EQ(host_source_summary(c.device, c.app), "x@6:0x60000=0x00000abc, y@7:0x61000=0x00000000");
  EXPECT_EQ(c.tile(6).run_state, RunState::Running) << "the milestone read lets the tile run again";
}

TEST(CompletionChecks, GeneratedCallErrorCarriesBothSummaries) {
  CompletionCard c;
  qel_package::HostCall call;
  call.name = "graph";
  const Error error =
      generated_call_error(c.device, c.app, call, qel_driver::DriverError::timeout("host phase"));
  EXPECT_EQ(
      error.message(),
      "generated host call graph: device timeout: host phase; supervisor states: 0=3 [5, 6, 7], 1=0 [], "
      "2=0 [], 3=0 [], errors=0, supervisor_exceptions=[], active_contexts=[], milestones=[\"5:0x11\", "
      "\"6:0x0\", \"7:0x0\"]; device outputs: x@6:0x60000=0x00000abc, y@7:0x61000=0x00000000");
}

TEST(CompletionChecks, FinalAcknowledgement) {
  struct Case {
    const char* name;
    bool completed_before;
    std::uint32_t consumed_value;  // what GS2 reads after the tiles took a mark; none: never taken
    bool consumes;
    int expected_marks;
    std::string error;
  };
  const Case cases[] = {
      {"already complete: no mark", true, 0, true, 0, ""},
      {"two consumed marks", false, 0, true, 2, ""},
      // The card keeps other state in GS2's upper half: a taken mark is the low half reading 0.
      {"consumed with upper bits set", false, 0xabcd0000, true, 2, ""},
      {"never consumed", false, 0, false, 1,
       "host graph did not consume its final acknowledgement"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CompletionCard c;
    c.run(5);
    if (k.completed_before) c.complete(1);
    int marks = 0;
    c.card->registers().set_mark_handler(ci::kGs2, [&](std::uint32_t mark) {
      EXPECT_EQ(mark, 1u);
      ++marks;
      if (k.consumes) c.card->registers().poke(ci::kGs2, k.consumed_value);
    });
    auto session = qel_driver::HostSession::create(c.device, c.app.host_exchange).value();
    const auto finished = finish_host_graph(c.device, session, c.app);
    EXPECT_EQ(marks, k.expected_marks);
    if (k.error.empty()) {
      EXPECT_TRUE(finished.has_value()) << finished.error().message();
    } else {
      ASSERT_FALSE(finished.has_value());
      EXPECT_EQ(finished.error().message(), k.error);
    }
  }
}

TEST(CompletionChecks, CompletionWordAndTimeout) {
  // Only a word of exactly 1 is a stored completion.
  for (const std::uint32_t word : {1u, 0u, 2u}) {
    SCOPED_TRACE(word);
    CompletionCard c;
    c.complete(word);
    const auto verified = verify_runtime_completion(c.device, c.app);
    if (word == 1) {
      EXPECT_TRUE(verified.has_value()) << verified.error().message();
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error().message(),
                "host graph reached its completion trap before storing completion");
    }
  }
  {
    CompletionCard c;
    c.run(5);
    c.card->registers().poke(ci::kGs2, 1);
    const auto verified = verify_runtime_completion(c.device, c.app);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(
        verified.error().message(),
        "host graph did not complete; HSP GS1=Ok(0) GS2=Ok(1); supervisor states: 0=2 [6, 7], 1=1 [5], 2=0 [], "
        "3=0 [], errors=0, supervisor_exceptions=[], active_contexts=[\"5:[1, 0, 0, 0, 0, 0, 0]/[]\"], "
        "milestones=[\"5:0x11\", \"6:0x0\", \"7:0x0\"]; device outputs: x@6:0x60000=0x00000abc, "
        "y@7:0x61000=0x00000000");
  }
  {
    CompletionCard c;
    c.app.outputs.erase(c.app.outputs.begin() + 1);
    c.app.outputs.front().slices.clear();
    auto session = qel_driver::HostSession::create(c.device, c.app.host_exchange).value();
    for (const auto& result : {finish_host_graph(c.device, session, c.app),
                               verify_runtime_completion(c.device, c.app)}) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), "application has no runtime completion binding");
    }
  }
}

TEST(HostRun, PackageWithoutHostCallFailsBeforeTheDevice) {
  // The path names no card: any attempt to open it would fail with another message.
  const qel_package::Application app;
  const auto result = run_host_with_options(app, {}, {}, "sim:no-such-card", {}, HostRunOptions{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "application has no generated host graph call");
}

}  // namespace
}  // namespace qel_runtime
