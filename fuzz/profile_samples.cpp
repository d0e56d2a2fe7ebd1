// Fuzzes the decoding of a profiled run's samples. The input is a small profile layout (tiles
// with their step counts, sample modes and offsets) followed by the host result bytes. A decoded
// report must re-encode, word for word at the layout's places, into the bytes it came from, and
// a refused one must really not fit the host result.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "check.hpp"
#include "qel_runtime/profile_layout.hpp"
#include "qel_support/bytes.hpp"
#include "trace_events.hpp"

namespace {

// Reads the layout header from the front of the input, a byte or two at a time.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint32_t take(std::size_t count) {
    const auto taken = bytes_.first(std::min(count, bytes_.size()));
    bytes_ = bytes_.subspan(taken.size());
    return static_cast<std::uint32_t>(qel_support::load_le_bytes(taken));
  }
  [[nodiscard]] std::span<const std::uint8_t> rest() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
};

std::size_t sample_bytes(const qel_runtime::ProfileTileLayout& tile) {
  return tile.boundary_samples ? 4 * (tile.steps.size() + 1) : 8 * tile.steps.size();
}

void put_word(std::vector<std::uint8_t>& bytes, std::vector<bool>& written, std::size_t at,
              std::uint32_t word) {
  const auto word_bytes = qel_support::le_bytes(word);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t byte = word_bytes[i];
    // A boundary word is both one step's end and the next step's start: both must agree.
    QEL_FUZZ_CHECK(!written[at + i] || bytes[at + i] == byte);
    bytes[at + i] = byte;
    written[at + i] = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel_fuzz::trace_every_event();
  Reader reader({data, size});
  qel_runtime::ProfileLayout layout;
  layout.output_offset = reader.take(2);
  const std::uint32_t tile_count = reader.take(1) % 8;
  for (std::uint32_t t = 0; t < tile_count; ++t) {
    qel_runtime::ProfileTileLayout& tile = layout.tiles.emplace_back();
    tile.physical_tile = reader.take(2);
    tile.file_offset = reader.take(2);
    const std::uint32_t shape = reader.take(1);
    tile.boundary_samples = (shape & 0x80) == 0;
    for (std::uint32_t k = 0; k < (shape & 0x3f); ++k) {
      tile.steps.push_back({.local_index = k,
                            .phase = t,
                            .epoch = 0,
                            .operation = "step " + std::to_string(k),
                            .kind = qel_package::ProfileStepKind::Compute,
                            .kernel = {},
                            .metadata = {}});
    }
  }
  const std::uint64_t clock_hz = reader.take(4);
  const std::span<const std::uint8_t> output = reader.rest();

  const auto report = layout.decode(output, clock_hz);
  bool fits = layout.output_offset <= output.size();
  for (const qel_runtime::ProfileTileLayout& tile : layout.tiles) {
    fits = fits && layout.output_offset + tile.file_offset + sample_bytes(tile) <= output.size();
  }
  QEL_FUZZ_CHECK(report.has_value() == fits);
  if (!report) return 0;

  QEL_FUZZ_CHECK(report->clock_hz == clock_hz && report->tiles.size() == layout.tiles.size());
  std::vector<std::uint8_t> encoded(output.size(), 0);
  std::vector<bool> written(output.size(), false);
  for (std::size_t t = 0; t < layout.tiles.size(); ++t) {
    const qel_runtime::ProfileTileLayout& tile = layout.tiles[t];
    const qel_package::TileProfile& decoded = report->tiles[t];
    QEL_FUZZ_CHECK(decoded.physical_tile == tile.physical_tile);
    QEL_FUZZ_CHECK(decoded.samples.size() == tile.steps.size());
    // Boundary words are per tile: another tile's area may overlap this one in a fuzzed layout.
    std::fill(written.begin(), written.end(), false);
    const std::size_t base = layout.output_offset + tile.file_offset;
    for (std::size_t k = 0; k < decoded.samples.size(); ++k) {
      const qel_package::CycleSample& sample = decoded.samples[k];
      QEL_FUZZ_CHECK(sample.step == tile.steps[k]);
      const std::size_t start = base + (tile.boundary_samples ? 4 * k : 8 * k);
      put_word(encoded, written, start, sample.start_cycle);
      put_word(encoded, written, start + 4, sample.end_cycle);
    }
    for (std::size_t i = 0; i < output.size(); ++i) {
      QEL_FUZZ_CHECK(!written[i] || encoded[i] == output[i]);
    }
  }
  return 0;
}
