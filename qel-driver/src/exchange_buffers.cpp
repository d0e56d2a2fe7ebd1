// Parking and restoring the card's exchange buffers around the loader's transfers.
#include "qel_driver/exchange_buffers.hpp"

#include <utility>

namespace qel_driver {

namespace ci = card_interface;

// Reads CCSR before anything is changed, so the guard can put back its original value; the
// operational values come from xb::operational, not from the card. A failure part way returns no
// guard, so nothing parked so far is restored here.
DriverResult<ExchangeBufferGuard> ExchangeBufferGuard::park(Device& device) {
  auto ccsr = device.read_config(ci::kCcsr);
  if (!ccsr) return std::unexpected(std::move(ccsr.error()));

  Operational operational{};
  for (std::uint32_t instance = 0; instance < ci::kExchangeBufferInstances; ++instance) {
    operational[instance] = xb::operational(instance);
    if (auto parked = device.write_config(xb::address(instance), xb::kParked); !parked) {
      return std::unexpected(std::move(parked.error()));
    }
  }
  if (auto written = device.write_config(ci::kCcsr, ci::ccsr_parked(*ccsr)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Only a failed read counts; the value read back is discarded.
  if (auto read_back = device.read_config(ci::kCcsr); !read_back) {
    return std::unexpected(std::move(read_back.error()));
  }
  return ExchangeBufferGuard(device, operational, *ccsr);
}

// Nulling the source's device_ leaves exactly one guard responsible for restoring.
ExchangeBufferGuard::ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      operational_(other.operational_),
      saved_ccsr_(other.saved_ccsr_) {}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  // Restore errors are dropped, since a destructor cannot report them.
  if (device_ != nullptr) (void)restore_all();
}

// Writes instances 0 up to count-1 in order and stops at the first failed write, leaving later
// instances parked.
DriverResult<void> ExchangeBufferGuard::restore_instances(std::uint32_t count) {
  for (std::uint32_t instance = 0; instance < count; ++instance) {
    if (auto written = device_->write_config(xb::address(instance), operational_[instance]);
        !written) {
      return written;
    }
  }
  return {};
}

// Restores only the primary instances and leaves CCSR parked; restore_all later writes these
// instances again.
DriverResult<void> ExchangeBufferGuard::restore_primary() {
  return restore_instances(ci::kPrimaryExchangeBufferInstances);
}

// Instances are restored before CCSR gets its saved value; a failed instance write skips the CCSR
// write.
DriverResult<void> ExchangeBufferGuard::restore_all() {
  if (auto restored = restore_instances(ci::kExchangeBufferInstances); !restored) return restored;
  if (auto written = device_->write_config(ci::kCcsr, saved_ccsr_); !written) return written;
  if (auto read_back = device_->read_config(ci::kCcsr); !read_back) {
    return std::unexpected(std::move(read_back.error()));
  }
  return {};
}

}  // namespace qel_driver
