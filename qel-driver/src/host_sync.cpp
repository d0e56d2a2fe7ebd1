// Configuration replay and the host synchronisation marks GS1 and GS2: writing a mark, and
// polling a register against one deadline until it shows what the host awaits.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "qel_driver/card_interface.hpp"
#include "qel_driver/device.hpp"
#include "qel_driver/wait.hpp"
#include "qel_support/log.hpp"

namespace qel_driver {

namespace ci = card_interface;

namespace {

constexpr std::string_view kModule = "qel_driver";
// The image opens with these 8 bytes, followed by a 32-bit record count.
constexpr std::array<std::uint8_t, 8> kConfigMagic = {'Q', 'E', 'L', 'C', 'F', 'G', '1', 0};
// The header holds the magic and the count; each record after it is a 32-bit register offset
// followed by a 32-bit value.
constexpr std::size_t kConfigHeaderBytes = 12;
constexpr std::size_t kConfigRecordBytes = 8;

// GS1 and GS2 are the only registers that write_sync_mark accepts, and replays filter them out.
bool is_host_sync_register(std::uint32_t offset) {
  return offset == ci::kGs1 || offset == ci::kGs2;
}

// For example, 255 prints as 0xff.
std::string hex(std::uint32_t value) { return fmt::format("0x{:x}", value); }

}  // namespace

// The size must match the count exactly: a count of 3 needs 12 + 3 × 8 = 36 bytes, and any extra
// or missing byte is refused before a register is written.
DriverResult<void> Device::replay_configuration(std::span<const std::uint8_t> image) {
  if (image.size() < kConfigHeaderBytes ||
      !std::equal(kConfigMagic.begin(), kConfigMagic.end(), image.begin())) {
    return std::unexpected(DriverError::invalid("bad configuration image"));
  }
  auto count = read_u32(image, 8);
  if (!count) return std::unexpected(std::move(count.error()));
  QEL_INFO(kModule, "replaying device configuration", {"register_writes", *count});
  // In 64 bits the expected size cannot overflow for any 32-bit count.
  const std::uint64_t expected_size =
      kConfigHeaderBytes + kConfigRecordBytes * static_cast<std::uint64_t>(*count);
  if (image.size() != expected_size) {
    return std::unexpected(DriverError::invalid("bad configuration image size"));
  }

  std::uint64_t skipped = 0;
  // Records are written in image order; the first failed write stops the replay and leaves the
  // card partly configured.
  for (std::size_t record = kConfigHeaderBytes; record < image.size();
       record += kConfigRecordBytes) {
    auto offset = read_u32(image, record);
    if (!offset) return std::unexpected(std::move(offset.error()));
    auto value = read_u32(image, record + 4);
    if (!value) return std::unexpected(std::move(value.error()));
    // Captured images hold the handshake of the session that recorded them; replaying it would
    // hand the card marks that nobody asked for.
    if (is_host_sync_register(*offset)) {
      ++skipped;
      continue;
    }
    if (auto written = write_config(*offset, *value); !written) return written;
  }

  // Both marks are then cleared, so a session starts from 0 whatever the card held.
  if (auto cleared = clear_host_sync_marks(); !cleared) return cleared;
  QEL_DEBUG(kModule, "discarded captured HSP protocol writes",
            {"skipped_host_sync_writes", skipped});
  return {};
}

// Each register is written with 0 and read back; only the mark half of the read value must be 0,
// and the rest is ignored. GS1 is handled before GS2.
DriverResult<void> Device::clear_host_sync_marks() {
  for (const std::uint32_t sync_register : {ci::kGs1, ci::kGs2}) {
    if (auto written = write_config(sync_register, 0); !written) return written;
    auto observed = read_config(sync_register);
    if (!observed) return std::unexpected(std::move(observed.error()));
    const std::uint32_t mark = ci::host_sync_mark(*observed);
    if (mark != 0) {
      return std::unexpected(DriverError::invalid(
          fmt::format("HSP register {} did not clear: observed {}", hex(sync_register), mark)));
    }
  }
  return {};
}

// Both the mark range and the register are checked before anything is written.
DriverResult<void> Device::write_sync_mark(std::uint32_t sync_register, std::uint32_t mark) {
  if (mark > ci::kMaxHostSyncMark) {
    return std::unexpected(DriverError::invalid("HSP mark out of range"));
  }
  if (!is_host_sync_register(sync_register)) {
    return std::unexpected(DriverError::invalid(
        fmt::format("{} is not an HSP synchronization control register", hex(sync_register))));
  }
  if (auto written = write_config(sync_register, mark); !written) return written;
  // The read-back orders the store before whatever the host does next; its value is the card's.
  if (auto read_back = read_config(sync_register); !read_back) {
    return std::unexpected(std::move(read_back.error()));
  }
  return {};
}

// A shorthand for writing the mark to GS1.
DriverResult<void> Device::set_mark(std::uint32_t mark) { return write_sync_mark(ci::kGs1, mark); }

// Compares only the mark half of the register with expected; on timeout the text gives the last
// mark seen, e.g. "expected 0, observed 1".
DriverResult<void> Device::wait_mark(std::uint32_t sync_register, std::uint32_t expected,
                                     std::chrono::nanoseconds timeout) {
  QEL_TRACE(kModule, "waiting for HSP mark", {"register", hex(sync_register)},
            {"expected", expected},
            {"timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()});
  const auto polled = poll_until(
      *this, timeout, kRegisterPollPeriod,
      [&]() -> DriverResult<std::uint32_t> {
        auto value = read_config(sync_register);
        if (!value) return value;
        return ci::host_sync_mark(*value);
      },
      [&](std::uint32_t observed) { return observed == expected; });
  // A read failure ends the wait with that error rather than a timeout.
  if (!polled) return std::unexpected(polled.error());
  if (!polled->satisfied) {
    return std::unexpected(DriverError::timeout(fmt::format(
        "HSP register {}: expected {}, observed {}", hex(sync_register), expected, polled->value)));
  }
  QEL_TRACE(kModule, "observed HSP mark", {"register", hex(sync_register)},
            {"observed", polled->value});
  return {};
}

// Polls the autoloader control register until ci::autoloader_busy reports it idle; a timeout
// reports only "device timeout: hardware autoloader".
DriverResult<void> Device::wait_autoloader(std::chrono::nanoseconds timeout) {
  const auto polled = poll_until(
      *this, timeout, kRegisterPollPeriod, [&] { return read_config(ci::kAutoloaderControl); },
      [](std::uint32_t status) { return !ci::autoloader_busy(status); });
  if (!polled) return std::unexpected(polled.error());
  if (!polled->satisfied) return std::unexpected(DriverError::timeout("hardware autoloader"));
  return {};
}

}  // namespace qel_driver
