// The card model's hardware autoloader: it collects the bootloader's words from the data
// register, checks the two start commands against them and installs the bootloader at the base
// of tile memory in the first tiles of the card (in logical order). Each start command keeps the
// busy bit set until the host has seen it once.
#pragma once

#include <cstdint>
#include <vector>

#include "qel_exchange/topology.hpp"
#include "qel_standin/card/card.hpp"
#include "qel_standin/card/card_registers.hpp"
#include "qel_standin/card/host_trace.hpp"

namespace qel_standin::card {

class Autoloader {
 public:
  // Answers the autoloader's registers of `registers` from now on.
  Autoloader(CardRegisters& registers, HostTrace& trace, Card& tiles,
             qel_exchange::Topology topology = qel_exchange::Topology::k730());
  Autoloader(const Autoloader&) = delete;
  Autoloader& operator=(const Autoloader&) = delete;

  // The installed bootloader, empty before the install command.
  [[nodiscard]] const std::vector<std::uint8_t>& bootloader() const { return installed_; }
  // Whether the install command put the bootloader on this tile.
  [[nodiscard]] bool installed_on(std::uint16_t physical_tile) const;

 private:
  [[nodiscard]] std::uint32_t load_control();
  void store(std::uint32_t offset, std::uint32_t value);
  void command(std::uint32_t value);
  void stage(std::uint32_t value);
  void install(std::uint32_t value);
  // The load pointer both commands must carry for the staged words.
  [[nodiscard]] std::uint32_t expected_load_pointer() const;

  HostTrace& trace_;
  Card& tiles_;
  qel_exchange::Topology topology_;
  std::uint32_t descriptor_ = 0;
  std::vector<std::uint32_t> words_;
  bool staged_ = false;
  bool busy_ = false;
  std::vector<std::uint8_t> installed_;
  std::vector<bool> installed_on_;  // by physical tile
};

}  // namespace qel_standin::card
