// The loader: puts a validated application package onto an initialised, configured card. It
// installs the secondary bootloader through the hardware autoloader, streams every tile's image
// in framed batches of 64 tiles through one pinned transport buffer with a GS1 handshake per
// batch, then writes the execute sentinel and waits for the application's initial mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qel_driver/device.hpp"

namespace qel_package {
class Application;
}

namespace qel_driver {

class Loader {
 public:
  // Takes the one load segment at the bootloader address with a non-zero memory size from the
  // ELF file and pads its file bytes with zeros to whole KiB. Refuses an empty segment and one
  // above 4096 bytes.
  [[nodiscard]] static DriverResult<Loader> create(Device& device,
                                                   std::span<const std::uint8_t> elf_file);

  // Writes the bootloader to the autoloader and starts it for `tile_count` tiles (1 to 2048).
  [[nodiscard]] DriverResult<void> install_bootloader(std::size_t tile_count);

  // Validates the package, installs the bootloader for its tiles, loads every tile image and
  // starts the tiles; `final_mark` 0 stands for the number of batches.
  [[nodiscard]] DriverResult<void> load(const qel_package::Application& application,
                                        std::uint32_t final_mark);

  // The padded bootloader bytes.
  [[nodiscard]] std::span<const std::uint8_t> bootloader() const { return bootloader_; }

 private:
  Loader(Device& device, std::vector<std::uint8_t> bootloader)
      : device_(&device), bootloader_(std::move(bootloader)) {}

  Device* device_;  // borrowed
  std::vector<std::uint8_t> bootloader_;
};

// The tile image cut into 1024-byte frames of 992 payload bytes each; Invalid for an empty
// image.
[[nodiscard]] DriverResult<std::vector<std::uint8_t>> frame_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image);

}  // namespace qel_driver
