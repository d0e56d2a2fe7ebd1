// Faults seeded into a valid package, each where packaging put one kind of object: the card
// model must notice every one, either by failing the run or by computing an output that the
// double-precision reference refuses, and no run may hang.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel_exchange/host_packets.hpp"
#include "qel_exchange/word_format.hpp"
#include "qel_exchange/words.hpp"
#include "qel_runtime/host_run.hpp"
#include "qel_runtime/static_codegen_tile_code.hpp"
#include "qel_runtime/tile_host_plans.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support/tile_memory_map.hpp"
#include "sim_mlp_fixture.hpp"
#include "tile_image_assembly.hpp"

namespace {

using namespace sim_mlp;
using qel_package::Application;
using qel_package::Segment;
using qel_package::TileImage;
namespace reg = qel_runtime::static_codegen::reg;
namespace tm = qel_support::tile_memory;

std::uint32_t word_in(const Application& app, const Segment& segment, std::uint32_t address) {
  const auto& blob = app.blobs.at(segment.blob).bytes;
  const std::size_t at = segment.blob_offset + (address - segment.address);
  return qel_support::load_le<std::uint32_t>(blob, at);
}

bool holds(const Segment& segment, std::uint32_t address) {
  return address >= segment.address && address - segment.address + 4 <= segment.file_size;
}

// Where packaging put one tile's objects: the entry code comes first, the support image's
// segments follow, the control program is the last code segment; the exchange plan area lies
// at its fixed base and the host plans in the other plan segments.
struct TileObjects {
  const TileImage* tile = nullptr;
  std::vector<const Segment*> support;
  const Segment* program = nullptr;
  const Segment* plan_area = nullptr;
  std::vector<const Segment*> host_plans;

  [[nodiscard]] const Segment* support_holding(std::uint32_t address) const {
    const auto found =
        std::ranges::find_if(support, [&](const Segment* s) { return holds(*s, address); });
    return found == support.end() ? nullptr : *found;
  }
};

TileObjects objects_of(const TileImage& tile) {
  TileObjects objects;
  objects.tile = &tile;
  std::vector<const Segment*> code;
  for (const Segment& segment : tile.segments) {
    if (segment.flags == qel_runtime::kCodeSegmentFlags && segment.address != tm::kEntryCode) {
      code.push_back(&segment);
    } else if (segment.flags == qel_runtime::kPlanSegmentFlags) {
      if (segment.address == tm::kPlanAreaBase) {
        objects.plan_area = &segment;
      } else {
        objects.host_plans.push_back(&segment);
      }
    }
  }
  if (!code.empty()) {
    objects.program = code.back();
    code.pop_back();
  }
  objects.support = std::move(code);
  return objects;
}

std::vector<std::uint32_t> words_of(const Application& app, const Segment& segment) {
  std::vector<std::uint32_t> words;
  for (std::uint32_t offset = 0; offset + 4 <= segment.file_size; offset += 4) {
    words.push_back(word_in(app, segment, segment.address + offset));
  }
  return words;
}

// The words a seeded fault writes; their operands are valid by construction.
std::uint32_t call_word(std::uint8_t link, std::uint32_t target) {
  return qel_exchange::encode_call_m_immediate(link, target).value();
}
std::uint32_t brz_word(std::uint8_t reg, std::uint32_t target) {
  return qel_exchange::encode_brz_m_immediate(reg, target).value();
}

// The target of `call $m<link>, target`.
std::optional<std::uint32_t> call_target(std::uint32_t word, std::uint8_t link) {
  constexpr std::uint32_t kOperation = 0xfff00000u;  // opcode and link register
  if ((word & kOperation) != (call_word(link, tm::kEntryCode) & kOperation)) return std::nullopt;
  return (word & 0xfffffu) << 2;
}

bool is_setzi(std::uint32_t word, std::uint8_t reg) {
  return (word & 0xfff00000u) == qel_exchange::setzi_m(reg, 0);
}

// The sync word with selector 1: a tile stands aside from an exchange step or a host phase.
constexpr std::uint32_t kStandAsideSyncWord = 0x41800001;

struct WordChange {
  std::uint32_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t word = 0;
};

// A seeded fault: words replaced, or two tiles' images exchanged.
struct Fault {
  std::vector<WordChange> words;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> swapped_tiles;
};

Application seeded(const Application& app, const Fault& fault) {
  Application patched = app;
  for (const WordChange& change : fault.words) {
    bool done = false;
    for (TileImage& tile : patched.tiles) {
      if (tile.physical_tile != change.tile) continue;
      for (Segment& segment : tile.segments) {
        if (!holds(segment, change.address)) continue;
        // A blob of its own: tiles that share the old contents keep them.
        const auto& blob = patched.blobs.at(segment.blob).bytes;
        const auto begin = blob.begin() + static_cast<std::ptrdiff_t>(segment.blob_offset);
        std::vector<std::uint8_t> bytes(begin, begin + segment.file_size);
        qel_support::store_le(std::span(bytes), change.address - segment.address, change.word);
        segment.blob = patched.add_blob(std::move(bytes));
        segment.blob_offset = 0;
        done = true;
        break;
      }
    }
    EXPECT_TRUE(done) << "no segment of tile " << change.tile << " holds 0x" << std::hex
                      << change.address;
  }
  if (fault.swapped_tiles) {
    const auto [a, b] = *fault.swapped_tiles;
    for (TileImage& tile : patched.tiles) {
      if (tile.physical_tile == a) {
        tile.physical_tile = b;
      } else if (tile.physical_tile == b) {
        tile.physical_tile = a;
      }
    }
    std::ranges::sort(patched.tiles, {}, &TileImage::physical_tile);
  }
  return patched;
}

using Seeder = std::function<std::optional<Fault>(const Application&)>;

// The first tile, in package order, on which `find` finds its word.
Seeder on_first_tile(
    std::function<std::optional<WordChange>(const Application&, const TileObjects&)> find) {
  return [find = std::move(find)](const Application& app) -> std::optional<Fault> {
    for (const TileImage& tile : app.tiles) {
      const TileObjects objects = objects_of(tile);
      if (objects.program == nullptr) continue;
      if (auto change = find(app, objects)) return Fault{.words = {*change}, .swapped_tiles = {}};
    }
    return std::nullopt;
  };
}

// The first kernel call of the program whose entry is a GEMM entry (its first word sets the
// inner block dimension in $m0); `change` turns the call word's address and target into the
// seeded word change.
Seeder at_gemm_call(
    std::function<std::optional<WordChange>(const Application&, const TileObjects&,
                                            std::uint32_t call, std::uint32_t entry)>
        change) {
  return on_first_tile([change = std::move(change)](
                           const Application& app,
                           const TileObjects& o) -> std::optional<WordChange> {
    const auto words = words_of(app, *o.program);
    for (std::size_t i = 0; i < words.size(); ++i) {
      const auto target = call_target(words[i], reg::kKernelLink);
      if (!target) continue;
      const Segment* support = o.support_holding(*target);
      if (support == nullptr || word_in(app, *support, *target) != qel_exchange::setzi_m(0, 64)) {
        continue;
      }
      return change(app, o, o.program->address + 4 * static_cast<std::uint32_t>(i), *target);
    }
    return std::nullopt;
  });
}

// The setzi of `reg` among the eight words before a call: a kernel's operands.
std::optional<std::uint32_t> setzi_before(const Application& app, const TileObjects& o,
                                          std::uint32_t call, std::uint8_t reg) {
  for (std::uint32_t back = 1; back <= 8 && call - 4 * back >= o.program->address; ++back) {
    if (is_setzi(word_in(app, *o.program, call - 4 * back), reg)) return call - 4 * back;
  }
  return std::nullopt;
}

// The support image's word `setzi $mR, value` that is followed by `next`.
Seeder in_support_before(std::uint32_t next, std::uint8_t reg,
                         std::function<std::uint32_t(std::uint32_t)> value) {
  return on_first_tile(
      [=](const Application& app, const TileObjects& o) -> std::optional<WordChange> {
        for (const Segment* segment : o.support) {
          const auto words = words_of(app, *segment);
          for (std::size_t i = 0; i + 1 < words.size(); ++i) {
            if (!is_setzi(words[i], reg) || words[i + 1] != next) continue;
            const std::uint32_t immediate = words[i] & 0xfffffu;
            return WordChange{.tile = o.tile->physical_tile,
                              .address = segment->address + 4 * static_cast<std::uint32_t>(i),
                              .word = qel_exchange::setzi_m(reg, value(immediate) & 0xfffffu)};
          }
        }
        return std::nullopt;
      });
}

// The first word of the plan area that `pick` takes (given the word after it), changed by
// `change`.
Seeder in_exchange_rows(std::function<bool(std::uint32_t word, std::uint32_t next)> pick,
                        std::function<std::uint32_t(std::uint32_t)> change) {
  return on_first_tile(
      [=](const Application& app, const TileObjects& o) -> std::optional<WordChange> {
        if (o.plan_area == nullptr) return std::nullopt;
        const auto words = words_of(app, *o.plan_area);
        for (std::size_t i = 0; i + 1 < words.size(); ++i) {
          if (!pick(words[i], words[i + 1])) continue;
          return WordChange{.tile = o.tile->physical_tile,
                            .address = o.plan_area->address + 4 * static_cast<std::uint32_t>(i),
                            .word = change(words[i])};
        }
        return std::nullopt;
      });
}

// A receive that closes its epoch's row: its PIC delay, then only idle selections up to its
// landing pad, which the return word follows. Nothing after it moves when one of its words
// changes, so only the receive's own timing can notice the change. `pick` takes the PIC delay's
// and the pad's counts and the receiver's phase (twice its row); `change` turns the PIC delay
// (`at_pic`) or the pad into the seeded word.
Seeder in_closing_receive(
    std::function<bool(std::uint32_t pic_count, std::uint32_t pad_count, std::uint32_t phase)> pick,
    bool at_pic, std::function<std::uint32_t(std::uint32_t)> change) {
  namespace format = qel_exchange::format;
  return on_first_tile(
      [=](const Application& app, const TileObjects& o) -> std::optional<WordChange> {
        if (o.plan_area == nullptr) return std::nullopt;
        const auto words = words_of(app, *o.plan_area);
        for (std::size_t pic = 0; pic < words.size(); ++pic) {
          if (!qel_exchange::is_pic_delay(words[pic])) continue;
          std::size_t pad = pic + 1;
          while (pad < words.size() && qel_exchange::is_xpic_delay(words[pad]) &&
                 format::kXpicDelay.source.get(words[pad]) == qel_exchange::kIdleSource) {
            ++pad;
          }
          if (pad + 1 >= words.size() || !qel_exchange::is_delay(words[pad]) ||
              words[pad + 1] != qel_exchange::kReturnWord ||
              !pick(format::kPicDelay.count.get(words[pic]), format::kDelay.count.get(words[pad]),
                    (o.tile->physical_tile >> 6) * 2)) {
            continue;
          }
          const std::size_t at = at_pic ? pic : pad;
          return WordChange{.tile = o.tile->physical_tile,
                            .address = o.plan_area->address + 4 * static_cast<std::uint32_t>(at),
                            .word = change(words[at])};
        }
        return std::nullopt;
      });
}

// A closing receive's PIC delay counting `by` cycles longer, so that it binds the receive
// address after the first word has landed. The PIC delay of a 52-word receive (phase + 50,
// before a pad of 56) binds a cycle earlier than needed; those of the other shapes bind just in
// time.
Seeder closing_pic_raised(std::uint32_t by) {
  return in_closing_receive(
      [by](std::uint32_t pic, std::uint32_t pad, std::uint32_t phase) {
        return qel_exchange::format::kPicDelay.count.fits(pic + by) &&
               !(pic == phase + 50 && pad == 56);
      },
      true,
      [by](std::uint32_t word) {
        const auto& count = qel_exchange::format::kPicDelay.count;
        return count.with(word, count.get(word) + by);
      });
}

// The host run call of the program (`call $m9` with the run table in $m3): the table's first
// descriptor, word `word` of it, changed by `change`.
Seeder in_first_run_descriptor(std::uint32_t word,
                               std::function<std::uint32_t(std::uint32_t)> change) {
  return on_first_tile(
      [=](const Application& app, const TileObjects& o) -> std::optional<WordChange> {
        const auto words = words_of(app, *o.program);
        for (std::size_t i = 0; i < words.size(); ++i) {
          if (!call_target(words[i], reg::kRoutineLink)) continue;
          const std::uint32_t call = o.program->address + 4 * static_cast<std::uint32_t>(i);
          const auto table = setzi_before(app, o, call, 3);
          if (!table) continue;
          const std::uint32_t address = (word_in(app, *o.program, *table) & 0xfffffu) + 4 * word;
          for (const Segment* segment : o.host_plans) {
            if (!holds(*segment, address)) continue;
            return WordChange{.tile = o.tile->physical_tile,
                              .address = address,
                              .word = change(word_in(app, *segment, address))};
          }
        }
        return std::nullopt;
      });
}

// The word of the tile's host plans at `address`.
std::optional<std::uint32_t> host_plan_word(const Application& app, const TileObjects& o,
                                            std::uint32_t address) {
  for (const Segment* segment : o.host_plans) {
    if (holds(*segment, address)) return word_in(app, *segment, address);
  }
  return std::nullopt;
}

// The first address of the tile's host plans where `words` follow each other.
std::optional<std::uint32_t> in_host_plans(const Application& app, const TileObjects& o,
                                           std::span<const std::uint32_t> words) {
  for (const Segment* segment : o.host_plans) {
    const auto all = words_of(app, *segment);
    const auto found = std::ranges::search(all, words);
    if (!found.empty()) {
      return segment->address + 4 * static_cast<std::uint32_t>(found.begin() - all.begin());
    }
  }
  return std::nullopt;
}

// The program's first repeat call over the idle host phase program: the address of its
// `setzi $m3` word, which names the program.
struct IdleRepeat {
  std::uint32_t setzi_at = 0;
  std::uint32_t program = 0;
};

std::optional<IdleRepeat> first_idle_repeat(const Application& app, const TileObjects& o) {
  const auto words = words_of(app, *o.program);
  for (std::size_t i = 2; i < words.size(); ++i) {
    // setzi $m2, count; setzi $m3, program; call $m9, repeat routine.
    if (!call_target(words[i], reg::kRoutineLink) || !is_setzi(words[i - 1], 3) ||
        !is_setzi(words[i - 2], 2)) {
      continue;
    }
    const std::uint32_t program = words[i - 1] & 0xfffffu;
    bool idle = true;
    for (std::uint32_t k = 0; k < qel_runtime::kIdleHostPhaseProgram.size() && idle; ++k) {
      idle = host_plan_word(app, o, program + 4 * k) == qel_runtime::kIdleHostPhaseProgram[k];
    }
    if (idle) {
      return IdleRepeat{.setzi_at = o.program->address + 4 * static_cast<std::uint32_t>(i - 1),
                        .program = program};
    }
  }
  return std::nullopt;
}

// Where `words` first follow each other in the tile's host plans, word `index` of them
// becomes `change` (given the tile).
Seeder in_host_plans_where(std::vector<std::uint32_t> words, std::uint32_t index,
                           std::function<std::uint32_t(std::uint32_t tile)> change) {
  return on_first_tile(
      [=](const Application& app, const TileObjects& o) -> std::optional<WordChange> {
        const auto at = in_host_plans(app, o, words);
        if (!at) return std::nullopt;
        return WordChange{o.tile->physical_tile, *at + 4 * index, change(o.tile->physical_tile)};
      });
}

// The tile whose end the host checks itself: its supervisor's trap and its completion word.
std::optional<std::uint32_t> completion_tile(const Application& app) {
  for (const qel_package::Binding& binding : app.outputs) {
    if (binding.name == "runtime-completion" && !binding.slices.empty()) {
      return binding.slices.front().tile;
    }
  }
  return std::nullopt;
}

// The first tile, in package order, that is not the completion tile and on which `find` finds
// its word: only the card can tell whether such a tile ends its program.
Seeder beyond_the_hosts_check(
    std::function<std::optional<WordChange>(const Application&, const TileObjects&)> find) {
  return [find = std::move(find)](const Application& app) -> std::optional<Fault> {
    const auto checked = completion_tile(app);
    if (!checked) return std::nullopt;
    for (const TileImage& tile : app.tiles) {
      const TileObjects objects = objects_of(tile);
      if (objects.program == nullptr || tile.physical_tile == *checked) continue;
      if (auto change = find(app, objects)) return Fault{.words = {*change}, .swapped_tiles = {}};
    }
    return std::nullopt;
  };
}

std::uint32_t svc_word(std::uint32_t service) { return 0xf0000000u | service; }

// The address of the support image's first word `word`.
std::optional<std::uint32_t> support_word(const Application& app, const TileObjects& o,
                                          std::uint32_t word) {
  for (const Segment* segment : o.support) {
    const auto words = words_of(app, *segment);
    const auto found = std::ranges::find(words, word);
    if (found != words.end()) {
      return segment->address + 4 * static_cast<std::uint32_t>(found - words.begin());
    }
  }
  return std::nullopt;
}

struct RoutineCall {
  std::uint32_t address = 0;  // of the call word
  std::uint32_t routine = 0;
  std::uint32_t service = 0;  // the routine's service word's number
};

// The program's last `call $m9` into a runtime routine whose service is one of `services`.
std::optional<RoutineCall> last_routine_call(const Application& app, const TileObjects& o,
                                             std::initializer_list<std::uint32_t> services) {
  const auto words = words_of(app, *o.program);
  for (std::size_t i = words.size(); i-- > 0;) {
    const auto target = call_target(words[i], reg::kRoutineLink);
    if (!target) continue;
    const Segment* support = o.support_holding(*target);
    if (support == nullptr) continue;
    for (const std::uint32_t service : services) {
      if (word_in(app, *support, *target) != svc_word(service)) continue;
      return RoutineCall{.address = o.program->address + 4 * static_cast<std::uint32_t>(i),
                         .routine = *target,
                         .service = service};
    }
  }
  return std::nullopt;
}

// Services of the routines that take host phases: runs with descriptors, and idle repeats.
constexpr std::uint32_t kHostRun = 3;
constexpr std::uint32_t kRepeatCall = 4;

struct Row {
  const char* name;
  Seeder seed;
  bool templated = false;
  // The run must fail on the card's verdict, naming the seeded tile: every check of the host
  // passes, since the tile delivers all it has to before it goes astray.
  bool refused_naming_the_tile = false;
};

// The small network with dense random data: every fault that moves or drops a block changes
// some element beyond the tolerance. The templated package holds two of its three layers as
// instances of one template.
struct Fixture {
  PackagedMlp mlp;
  std::vector<MlpValues> values;
  std::vector<std::uint8_t> input;
};

qel_runtime::Result<Fixture> make_fixture(std::uint16_t layers, PackageOptions options) {
  auto mlp = package_mlp(64, 128, layers, options);
  if (!mlp) return std::unexpected(mlp.error());
  Fixture f{.mlp = std::move(*mlp), .values = {}, .input = {}};
  f.values.push_back(random_values(64, 128, layers, 71));
  auto input = host_input(f.mlp, f.values);
  if (!input) return std::unexpected(input.error());
  f.input = std::move(*input);
  return f;
}

const qel_runtime::Result<Fixture>& plain_fixture() {
  static const auto made = make_fixture(2, {});
  return made;
}

const qel_runtime::Result<Fixture>& templated_fixture() {
  static const auto made = make_fixture(3, {.template_layers = 2});
  return made;
}

// The first two tiles in package order with exchange rows: their images differ.
std::pair<std::uint32_t, std::uint32_t> two_exchanging_tiles(const Application& app) {
  std::vector<std::uint32_t> busy;
  for (const TileImage& tile : app.tiles) {
    const TileObjects o = objects_of(tile);
    if (o.plan_area != nullptr && o.plan_area->file_size > 0) busy.push_back(tile.physical_tile);
    if (busy.size() == 2) break;
  }
  return busy.size() == 2 ? std::pair{busy[0], busy[1]} : std::pair{0u, 0u};
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // Control programs.
      {"control program: a GEMM call lands on the kernel return",
       at_gemm_call([](const Application&, const TileObjects& o, std::uint32_t call,
                       std::uint32_t entry) -> std::optional<WordChange> {
         // setzi $m0, setzi $m1, svc, then the return.
         return WordChange{o.tile->physical_tile, call, call_word(reg::kKernelLink, entry + 12)};
       })},
      {"control program: an exchange call one plan row on",
       on_first_tile([](const Application& a, const TileObjects& o) -> std::optional<WordChange> {
         const auto words = words_of(a, *o.program);
         for (std::size_t i = 0; i < words.size(); ++i) {
           const auto target = call_target(words[i], reg::kKernelLink);
           if (!target || o.plan_area == nullptr || !holds(*o.plan_area, *target)) continue;
           // The next row: the word after this row's return, raised to 8 bytes.
           std::uint32_t next = *target;
           while (holds(*o.plan_area, next) &&
                  word_in(a, *o.plan_area, next) != qel_exchange::kReturnWord)
             next += 4;
           next = (next + 4 + 7) & ~7u;
           if (!holds(*o.plan_area, next)) continue;
           return WordChange{o.tile->physical_tile,
                             o.program->address + 4 * static_cast<std::uint32_t>(i),
                             call_word(reg::kKernelLink, next)};
         }
         return std::nullopt;
       })},
      // The tile never leaves its loop: the card's clock reaches the host's timeout.
      {"control program: a branch to itself",
       at_gemm_call([](const Application&, const TileObjects& o, std::uint32_t call,
                       std::uint32_t) -> std::optional<WordChange> {
         return WordChange{o.tile->physical_tile, call, brz_word(reg::kZero, call)};
       })},
      // The end of a program on a tile that is not the completion tile.
      {"control program: the final jump restarts the start routine",
       beyond_the_hosts_check([](const Application& a,
                                 const TileObjects& o) -> std::optional<WordChange> {
         const auto complete = support_word(a, o, svc_word(2));
         const auto entry = std::ranges::find(o.tile->segments, tm::kEntryCode, &Segment::address);
         if (!complete || entry == o.tile->segments.end()) return std::nullopt;
         // The entry code's first word: setzi $m0, qel_stack_static_start.
         const std::uint32_t start = word_in(a, *entry, tm::kEntryCode) & 0xfffffu;
         const auto words = words_of(a, *o.program);
         for (std::size_t i = 0; i + 1 < words.size(); ++i) {
           if (words[i] != qel_exchange::setzi_m(0, *complete) ||
               words[i + 1] != qel_exchange::br_m(0))
             continue;
           return WordChange{o.tile->physical_tile,
                             o.program->address + 4 * static_cast<std::uint32_t>(i),
                             qel_exchange::setzi_m(0, start)};
         }
         return std::nullopt;
       }),
       false, true},
      // The routine returns through $m9, into the code after the call before.
      {"control program: the last repeat call linked through the kernel link",
       beyond_the_hosts_check(
           [](const Application& a, const TileObjects& o) -> std::optional<WordChange> {
             const auto repeat = last_routine_call(a, o, {kRepeatCall});
             if (!repeat) return std::nullopt;
             return WordChange{o.tile->physical_tile, repeat->address,
                               call_word(reg::kKernelLink, repeat->routine)};
           }),
       false, true},
      // The tile's last host phase is its run's only one: it waits for phases the host never
      // makes.
      {"control program: the last host run of one phase counts 513",
       beyond_the_hosts_check(
           [](const Application& a, const TileObjects& o) -> std::optional<WordChange> {
             const auto last = last_routine_call(a, o, {kHostRun, kRepeatCall});
             if (!last || last->service != kHostRun) return std::nullopt;
             const auto count = setzi_before(a, o, last->address, reg::kArgument);
             if (!count || word_in(a, *o.program, *count) != qel_exchange::setzi_m(2, 1))
               return std::nullopt;
             return WordChange{o.tile->physical_tile, *count, qel_exchange::setzi_m(2, 513)};
           }),
       false, true},
      // The tile goes to its completion trap in place of its last host phases, in which it
      // stands aside: the others take them without it.
      {"control program: the last repeat call enters the completion routine",
       beyond_the_hosts_check(
           [](const Application& a, const TileObjects& o) -> std::optional<WordChange> {
             const auto last = last_routine_call(a, o, {kHostRun, kRepeatCall});
             const auto complete = support_word(a, o, svc_word(2));
             if (!last || last->service != kRepeatCall || !complete) return std::nullopt;
             return WordChange{o.tile->physical_tile, last->address,
                               call_word(reg::kRoutineLink, *complete)};
           }),
       false, true},
      // Kernel arguments.
      {"kernel arguments: a GEMM input a word off",
       at_gemm_call([](const Application& a, const TileObjects& o, std::uint32_t call,
                       std::uint32_t) -> std::optional<WordChange> {
         const auto at = setzi_before(a, o, call, reg::kArgument + 1);
         if (!at) return std::nullopt;
         return WordChange{o.tile->physical_tile, *at, word_in(a, *o.program, *at) + 4};
       })},
      {"kernel arguments: a GEMM output a block on",
       at_gemm_call([](const Application& a, const TileObjects& o, std::uint32_t call,
                       std::uint32_t) -> std::optional<WordChange> {
         const auto at = setzi_before(a, o, call, reg::kArgument);
         if (!at) return std::nullopt;
         return WordChange{o.tile->physical_tile, *at, word_in(a, *o.program, *at) + 0x100};
       })},
      // Exchange rows.
      {"exchange row: a send a cycle late", in_exchange_rows(
                                                [](std::uint32_t word, std::uint32_t next) {
                                                  return qel_exchange::is_delay(word) &&
                                                         qel_exchange::is_send(next);
                                                },
                                                [](std::uint32_t delay) { return delay + 1; })},
      {"exchange row: a send from one word further",
       in_exchange_rows(
           [](std::uint32_t, std::uint32_t word) { return qel_exchange::is_send(word); },
           [](std::uint32_t send) { return send + (1u << 3); })},
      {"exchange row: a receive address a word on",
       in_exchange_rows(
           [](std::uint32_t, std::uint32_t word) { return qel_exchange::is_pic_delay(word); },
           [](std::uint32_t pic) { return (pic & ~0x3ffffu) | ((pic + 1) & 0x3ffffu); })},
      // A receive's timing: the address bound after the first word landed, the row ended
      // before the last one landed. A pad of at most 6 cycles lies within the slack that
      // every receive keeps after its last word has landed.
      {"exchange row: a PIC count raised by 1", closing_pic_raised(1)},
      {"exchange row: a PIC count raised by 64", closing_pic_raised(64)},
      {"exchange row: a landing pad set to 0",
       in_closing_receive(
           [](std::uint32_t, std::uint32_t pad, std::uint32_t) { return pad > 6; }, false,
           [](std::uint32_t pad) { return qel_exchange::format::kDelay.count.with(pad, 0); })},
      // Host plans.
      {"host plans: a run descriptor points at the next packet",
       in_first_run_descriptor(2, [](std::uint32_t packet) { return packet + 8; })},
      {"host plans: a phase program sends from one word further",
       on_first_tile([](const Application& a, const TileObjects& o) -> std::optional<WordChange> {
         for (const Segment* segment : o.host_plans) {
           const auto words = words_of(a, *segment);
           const auto send = std::ranges::find_if(words, qel_exchange::is_send);
           if (send == words.end()) continue;
           return WordChange{
               o.tile->physical_tile,
               segment->address + 4 * static_cast<std::uint32_t>(send - words.begin()),
               *send + (1u << 3)};
         }
         return std::nullopt;
       })},
      // Host phase programs: each sync must fit the program's role in the phase.
      {"host plans: an idle host program syncs on 0 instead of 1",
       on_first_tile([](const Application& a, const TileObjects& o) -> std::optional<WordChange> {
         const auto repeat = first_idle_repeat(a, o);
         if (!repeat) return std::nullopt;
         return WordChange{o.tile->physical_tile, repeat->program + 4,
                           qel_exchange::kHostTargetCloseWord};
       })},
      {"host plans: an idle repeat call enters a target program's closing sequence",
       on_first_tile([](const Application& a, const TileObjects& o) -> std::optional<WordChange> {
         const auto repeat = first_idle_repeat(a, o);
         const std::uint32_t closing[] = {qel_exchange::kHostTargetSyncWord,
                                          qel_exchange::setzi_m(8, qel_exchange::kIdleSource)};
         const auto close = in_host_plans(a, o, closing);
         if (!repeat || !close) return std::nullopt;
         return WordChange{o.tile->physical_tile, repeat->setzi_at,
                           qel_exchange::setzi_m(3, *close)};
       })},
      {"host plans: a target program enters on the request tile's selector",
       in_host_plans_where(
           {qel_exchange::put_special_from_m8(160), qel_exchange::kHostTargetSyncWord}, 1,
           [](std::uint32_t) { return qel_exchange::kHostRequestSyncWord; })},
      {"host plans: a closing sequence leaves the host multiplexer selected", in_host_plans_where(
                                                                                  {qel_exchange::
                                                                                       kHostTargetSyncWord,
                                                                                   qel_exchange::
                                                                                       setzi_m(
                                                                                           8,
                                                                                           qel_exchange::
                                                                                               kIdleSource)},
                                                                                  1,
                                                                                  [](std::uint32_t
                                                                                         tile) {
                                                                                    return qel_exchange::setzi_m(
                                                                                        8,
                                                                                        qel_exchange::host_mux_for_tile(
                                                                                            static_cast<
                                                                                                std::
                                                                                                    uint16_t>(
                                                                                                tile))
                                                                                            .value());
                                                                                  })},
      // Exchange steps: the control program's sync and each row's entry.
      {"control program: an exchange step syncs on the inactive row's selector",
       on_first_tile([](const Application& a, const TileObjects& o) -> std::optional<WordChange> {
         const auto words = words_of(a, *o.program);
         const auto sync = std::ranges::find(words, qel_exchange::kPlanEntryWord);
         if (sync == words.end()) return std::nullopt;
         return WordChange{
             o.tile->physical_tile,
             o.program->address + 4 * static_cast<std::uint32_t>(sync - words.begin()),
             kStandAsideSyncWord};
       })},
      {"exchange row: an active row enters on the inactive row's selector",
       in_exchange_rows(
           [](std::uint32_t word, std::uint32_t) { return word == qel_exchange::kPlanEntryWord; },
           [](std::uint32_t) { return kStandAsideSyncWord; })},
      {"exchange row: the inactive row stands aside from a host phase",
       in_exchange_rows(
           [](std::uint32_t word, std::uint32_t next) {
             return word == qel_exchange::kInactiveRowWord && next == kStandAsideSyncWord;
           },
           [](std::uint32_t) { return qel_exchange::sans(1); })},
      // Support images.
      {"support image: the program address a word on",
       in_support_before(qel_exchange::br_m(0), 0, [](std::uint32_t v) { return v + 4; })},
      {"support image: the worker area a block on",
       in_support_before(qel_exchange::put_special_from_m8(241), 8,
                         [](std::uint32_t v) { return v + 0x100; })},
      {"support image: the seed base a word on",
       in_support_before(qel_exchange::put_special_from_m8(244), 8,
                         [](std::uint32_t v) { return v + 4; })},
      // The routine goes on past its service word, into the spin behind it.
      {"support image: the completion trap another service",
       beyond_the_hosts_check(
           [](const Application& a, const TileObjects& o) -> std::optional<WordChange> {
             const auto complete = support_word(a, o, svc_word(2));
             if (!complete) return std::nullopt;
             return WordChange{o.tile->physical_tile, *complete, svc_word(1)};
           }),
       false, true},
      {"support image: the completion address a word on",
       in_support_before(qel_exchange::put_special_from_m8(240), 8,
                         [](std::uint32_t v) { return v + 4; })},
      {"support image: a GEMM kernel row count one less",
       on_first_tile([](const Application& a, const TileObjects& o) -> std::optional<WordChange> {
         for (const Segment* segment : o.support) {
           const auto words = words_of(a, *segment);
           for (std::size_t i = 0; i + 1 < words.size(); ++i) {
             // The GEMM entries hand their services 0x20 to 0x23 the row count in $m1.
             if (!is_setzi(words[i], 1) || (words[i + 1] & ~3u) != 0xf0000020u) continue;
             return WordChange{o.tile->physical_tile,
                               segment->address + 4 * static_cast<std::uint32_t>(i), words[i] - 1};
           }
         }
         return std::nullopt;
       })},
      // Template data: the record tables and patch groups that the template body reads.
      {"template data: a word of the first record table or patch group",
       [](const Application& a) -> std::optional<Fault> {
         for (const TileImage& tile : a.tiles) {
           for (const Segment& segment : tile.segments) {
             if (segment.flags != qel_runtime::kTemplateDataSegmentFlags || segment.file_size < 4)
               continue;
             return Fault{.words = {{tile.physical_tile, segment.address,
                                     word_in(a, segment, segment.address) + 4}},
                          .swapped_tiles = {}};
           }
         }
         return std::nullopt;
       },
       /*templated=*/true},
      // Whole images.
      {"two tiles swap images",
       [](const Application& a)
           -> std::
               optional<Fault> {
                 const auto [first, second] = two_exchanging_tiles(a);
                 if (first == second) return std::nullopt;
                 return Fault{.words = {}, .swapped_tiles = std::pair{first, second}};
               }},
  };

  return table;
}

// One test per row, so that ctest runs them side by side. A run that hangs would never come
// back: the rows that loop end with the host's timeout on the card's own clock.
class SeededFault : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SeededFault, IsNoticedByTheRunOrInTheOutput) {
  const Row& row = rows().at(GetParam());
  SCOPED_TRACE(row.name);
  const auto& made = row.templated ? templated_fixture() : plain_fixture();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const Fixture& f = *made;
  const auto fault = row.seed(f.mlp.app);
  ASSERT_TRUE(fault.has_value()) << "nothing to seed";
  const auto output =
      qel_runtime::run_host_with_options(seeded(f.mlp.app, *fault), standin_bootloader(),
                                         standin_configuration(), "sim:", f.input, {});
  if (row.refused_naming_the_tile) {
    ASSERT_FALSE(output.has_value()) << "the run passed";
    EXPECT_THAT(output.error().message(),
                ::testing::HasSubstr(
                    fmt::format("device refused the run: tile {} ", fault->words[0].tile)));
    return;
  }
  if (!output) return;  // noticed by the run
  const auto matrix = output_matrix(f.mlp, *output);
  ASSERT_TRUE(matrix.has_value()) << matrix.error().message();
  EXPECT_FALSE(check_rows(f.values[0], *matrix, all_rows(f.mlp.shape.batch)).has_value())
      << "the run passed and its output matches the reference";
}

// "control program: a branch to itself" → ControlProgramABranchToItself
std::string row_test_name(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string name;
  bool upper = true;
  for (const char c : std::string_view(rows().at(info.param).name)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, SeededFault, ::testing::Range(std::size_t{0}, rows().size()),
                         row_test_name);

}  // namespace
