// The bootloader and application loader: the autoloader writes that install the bootloader,
// the framing of tile images and the batch, sentinel and final-mark handshakes over GS1.
#include "qel_driver/loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "qel_driver/card_interface.hpp"
#include "qel_driver/exchange_buffers.hpp"
#include "qel_driver/host_buffer.hpp"
#include "qel_elf/load_segments.hpp"
#include "qel_package/application.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support/checked.hpp"
#include "qel_support/log.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_driver {

namespace ci = card_interface;
namespace tm = qel_support::tile_memory;

namespace {

constexpr std::string_view kModule = "qel_driver";
constexpr auto kAutoloaderTimeout = std::chrono::seconds(2);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// The card reads what the host wrote only after the register write that follows.

// Sets `mark` in GS1 and waits for the card to take it; a failed wait is a timeout of `step`.
DriverResult<void> handshake(Device& device, std::uint32_t mark, std::string_view step) {
  if (auto set = device.set_mark(mark); !set) return set;
  if (auto waited = device.wait_mark(ci::kGs1, 0, kHandshakeTimeout); !waited) {
    return std::unexpected(DriverError::timeout(step, waited.error()));
  }
  return {};
}

std::string lowest_address_text(std::optional<std::uint32_t> lowest) {
  return lowest ? fmt::format("Some({})", *lowest) : std::string("None");
}

// Writes one batch of the package's tiles (from `first_tile`, kLoaderBatchTiles of them) into the
// transport buffer: descriptors, then each tile's frames back to back. Returns the cursor: the
// bytes in use.
DriverResult<std::size_t> fill_batch(const qel_package::Application& application,
                                     std::size_t first_tile, std::span<std::uint8_t> transport) {
  std::ranges::fill(transport, std::uint8_t{0});
  std::size_t cursor = ci::kDescriptorAreaBytes;
  for (std::size_t slot = 0; slot < ci::kLoaderBatchTiles; ++slot) {
    const qel_package::TileImage& tile = application.tiles[first_tile + slot];
    std::optional<std::uint32_t> lowest;
    for (const qel_package::Segment& segment : tile.segments) {
      lowest = std::min(lowest.value_or(segment.address), segment.address);
    }
    if (lowest != tm::kEntryCode) {
      return std::unexpected(DriverError::invalid(
          fmt::format("tile {} begins at {}, not secondary-loader address 0x{:x}",
                      tile.physical_tile, lowest_address_text(lowest), tm::kEntryCode)));
    }
    auto image = application.tile_image(tile.physical_tile);
    if (!image) return std::unexpected(DriverError(std::move(image.error())));
    if (image->size() < ci::kMinimumTileImageBytes) image->resize(ci::kMinimumTileImageBytes, 0);
    auto frames = frame_tile(tile.physical_tile, *image);
    if (!frames) return std::unexpected(std::move(frames.error()));

    // Checked before anything of this tile is written: a batch of near-full tiles can pass the
    // end of the buffer (64 images of all tile memory need more than it holds).
    const auto end = qel_support::checked_add(cursor, frames->size());
    if (!end || *end > transport.size()) {
      return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
    }
    // Both lie below the transport buffer's size, which fits 32 bits.
    qel_support::store_le<std::uint32_t>(transport, ci::kTileDescriptorBytes * slot,
                                         static_cast<std::uint32_t>(cursor));
    qel_support::store_le<std::uint32_t>(
        transport, ci::kTileDescriptorBytes * slot + 4,
        static_cast<std::uint32_t>(frames->size() / ci::kFrameBytes));
    std::ranges::copy(*frames, transport.begin() + static_cast<std::ptrdiff_t>(cursor));
    cursor = *end;
  }
  return cursor;
}

}  // namespace

DriverResult<Loader> Loader::create(Device& device, std::span<const std::uint8_t> elf_file) {
  auto segments = qel_elf::load_segments(elf_file);
  if (!segments) return std::unexpected(DriverError(std::move(segments.error())));
  std::optional<std::vector<std::uint8_t>> bootloader;
  for (const qel_elf::LoadSegment& segment : *segments) {
    if (segment.address != tm::kBootloaderBase || segment.memory_size == 0) continue;
    if (bootloader) {
      return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
    }
    auto contents = qel_elf::segment_contents(elf_file, segment);
    if (!contents) return std::unexpected(DriverError(std::move(contents.error())));
    bootloader = std::move(*contents);
  }
  if (!bootloader) return std::unexpected(DriverError::invalid("missing bootloader segment"));
  // A segment without file bytes would leave the autoloader no word to point at (its load
  // pointer is the word count minus one).
  if (bootloader->empty()) return std::unexpected(DriverError::invalid("empty bootloader segment"));
  if (bootloader->size() > ci::kBootloaderMaxBytes) {
    return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  }
  // At most 4096 bytes here, so the rounding cannot overflow.
  bootloader->resize(*qel_support::checked_align_up(bootloader->size(), ci::kBootloaderAlignment),
                     0);
  return Loader(device, std::move(*bootloader));
}

DriverResult<void> Loader::install_bootloader(std::size_t tile_count) {
  const std::size_t length = bootloader_.size();
  QEL_DEBUG(kModule, "installing secondary bootloader", {"tile_count", tile_count},
            {"bootloader_bytes", length});
  // The count minus one fills bits 9 to 19 of the command; anything outside 1 to 2048 would
  // wrap or spill into the neighbouring fields.
  if (tile_count == 0 || tile_count > ci::kAutoloaderMaxTiles) {
    return std::unexpected(DriverError::invalid(fmt::format(
        "bootloader tile count {} is outside 1 to {}", tile_count, ci::kAutoloaderMaxTiles)));
  }
  Device& device = *device_;
  if (auto r = device.write_config(ci::kAutoloaderControl, 0); !r) return r;
  for (std::size_t word = 0; word * 4 < length; ++word) {
    auto value = read_u32(bootloader_, word * 4);
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto r = device.write_config(ci::kAutoloaderData, *value); !r) return r;
    if (word % ci::kAutoloaderWordsPerRead == ci::kAutoloaderWordsPerRead - 1) {
      if (auto r = device.read_config(ci::kAutoloaderControl); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  }
  // The constructor keeps 1024 to 4096 bytes, so these fit their fields.
  const auto kib = static_cast<std::uint32_t>(length >> 10);
  const auto load_pointer =
      ci::kAutoloaderLoadPointer.put(static_cast<std::uint32_t>((length >> 2) - 1));
  const auto last_tile = static_cast<std::uint32_t>(tile_count - 1);

  if (auto r = device.write_config(ci::kAutoloaderDescriptor,
                                   ci::kAutoloaderStageKib.put(kib) | ci::kAutoloaderZone);
      !r) {
    return r;
  }
  if (auto r = device.write_config(ci::kAutoloaderControl, load_pointer | ci::kAutoloaderStage);
      !r) {
    return r;
  }
  if (auto r = device.wait_autoloader(kAutoloaderTimeout); !r) return r;
  if (auto r = device.write_config(ci::kAutoloaderDescriptor, kib | ci::kAutoloaderInstall); !r) {
    return r;
  }
  if (auto r =
          device.write_config(ci::kAutoloaderControl, load_pointer | ci::kAutoloaderBusy |
                                                          ci::kAutoloaderTileCount.put(last_tile));
      !r) {
    return r;
  }
  return device.wait_autoloader(kAutoloaderTimeout);
}

DriverResult<void> Loader::load(const qel_package::Application& application,
                                std::uint32_t final_mark) {
  if (auto valid = application.validate(); !valid) {
    return std::unexpected(DriverError(std::move(valid.error())));
  }
  const std::size_t tile_count = application.tiles.size();
  QEL_INFO(kModule, "loading application", {"tile_count", tile_count}, {"final_mark", final_mark});
  if (tile_count == 0 || tile_count % ci::kLoaderBatchTiles != 0 ||
      tile_count > ci::kAutoloaderMaxTiles) {
    return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }
  if (auto r = install_bootloader(tile_count); !r) return r;
  Device& device = *device_;
  if (auto r = device.write_config(ci::kHostBufferSetup, ci::kHostBufferSetupValue); !r) return r;

  // Released in reverse order on every way out: the guard restores the exchange buffers, then
  // the attachment detaches the buffer, then the buffer is unmapped.
  auto transport = HostBuffer::allocate(ci::kTransportBufferBytes);
  if (!transport) return std::unexpected(std::move(transport.error()));
  auto attachment = BufferAttachment::attach(device, ci::kTransportBufferIndex, transport->data(),
                                             transport->size());
  if (!attachment) return std::unexpected(std::move(attachment.error()));
  auto guard = ExchangeBufferGuard::park(device);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto r = guard->restore_primary(); !r) return r;

  const std::size_t batches = tile_count / ci::kLoaderBatchTiles;
  for (std::size_t batch = 0; batch < batches; ++batch) {
    const std::size_t first_tile = batch * ci::kLoaderBatchTiles;
    auto cursor = fill_batch(application, first_tile, transport->bytes_mut());
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    device.fence();
    QEL_DEBUG(kModule, "submitting application tile batch", {"batch", batch},
              {"first_tile", first_tile}, {"transport_bytes", *cursor});
    if (auto r = handshake(device, 1, fmt::format("bootloader batch {}", batch)); !r) return r;
  }

  std::ranges::fill(transport->bytes_mut(), ci::kExecuteSentinelByte);
  device.fence();
  if (auto r = device.wait_mark(ci::kGs1, 0, kHandshakeTimeout); !r) {
    return std::unexpected(DriverError::timeout("before execute sentinel", r.error()));
  }
  if (auto r = handshake(device, 1, "execute sentinel"); !r) return r;
  // At most 2048 / 64 = 32 batches.
  const std::uint32_t mark = final_mark != 0 ? final_mark : static_cast<std::uint32_t>(batches);
  if (auto r = handshake(device, mark, "application initial sync"); !r) return r;
  if (auto r = guard->restore_all(); !r) return r;
  QEL_INFO(kModule, "application loaded and initial synchronization completed",
           {"tile_count", tile_count});
  return {};
}

DriverResult<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile,
                                                   std::span<const std::uint8_t> image) {
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  const std::size_t count = (image.size() + ci::kFramePayloadBytes - 1) / ci::kFramePayloadBytes;
  std::vector<std::uint8_t> frames(count * ci::kFrameBytes, 0);
  for (std::size_t index = 0; index < count; ++index) {
    const std::span frame = std::span(frames).subspan(index * ci::kFrameBytes, ci::kFrameBytes);
    // A tile image fits tile memory, so the frame index fits 32 bits.
    qel_support::store_le<std::uint32_t>(frame, 0, static_cast<std::uint32_t>(index));
    qel_support::store_le<std::uint32_t>(frame, 4, physical_tile);
    qel_support::store_le<std::uint32_t>(frame, 8, index + 1 == count ? ci::kLastFrameFlag : 0);
    const auto piece = image.subspan(
        index * ci::kFramePayloadBytes,
        std::min(ci::kFramePayloadBytes, image.size() - index * ci::kFramePayloadBytes));
    std::ranges::copy(piece, frame.begin() + ci::kFrameHeaderBytes);
    std::ranges::fill(frame.subspan(ci::kFrameTrailerOffset), ci::kFrameTrailerByte);
  }
  return frames;
}

}  // namespace qel_driver
