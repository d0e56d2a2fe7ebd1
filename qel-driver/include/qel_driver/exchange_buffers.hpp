// The card's sixteen exchange buffers: their control registers and values, and a guard that
// parks them all while the loader streams tile images and puts them back afterwards.
#pragma once

#include <array>
#include <cstdint>

#include "qel_driver/card_interface.hpp"
#include "qel_driver/device.hpp"

namespace qel_driver {

// Created by parking every instance (and clearing CCSR bits 1 and 10); releasing it restores
// all instances and CCSR, ignoring failures. The instances' registers are never read: they get
// back the fixed operational values; only CCSR is saved.
class ExchangeBufferGuard {
 public:
  [[nodiscard]] static DriverResult<ExchangeBufferGuard> park(Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&&) = delete;
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  ~ExchangeBufferGuard();

  // Instances 0 to 7 operational again; 8 to 15 stay parked and CCSR is untouched.
  [[nodiscard]] DriverResult<void> restore_primary();
  // All instances operational, then CCSR as saved. May run more than once.
  [[nodiscard]] DriverResult<void> restore_all();

  [[nodiscard]] std::uint32_t saved_ccsr() const { return saved_ccsr_; }

 private:
  using Operational = std::array<std::uint32_t, card_interface::kExchangeBufferInstances>;

  ExchangeBufferGuard(Device& device, const Operational& operational, std::uint32_t saved_ccsr)
      : device_(&device), operational_(operational), saved_ccsr_(saved_ccsr) {}

  [[nodiscard]] DriverResult<void> restore_instances(std::uint32_t count);

  Device* device_;  // borrowed; null once moved from
  Operational operational_;
  std::uint32_t saved_ccsr_;
};

}  // namespace qel_driver
