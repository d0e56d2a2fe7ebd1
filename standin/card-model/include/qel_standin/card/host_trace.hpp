// What the host did to the card model through the driver's port, and every protocol rule it
// broke while doing it. Tests read the trace to see the exact order of requests and register
// accesses, and the violations to see that a sequence is sound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel_standin::card {

struct HostAction {
  enum class Kind : std::uint8_t { Open, Close, Map, Unmap, Request, Load, Store, Fence };

  Kind kind;
  // Request: the request number; Load and Store: the register offset; otherwise 0.
  std::uint64_t code = 0;
  // Request: the value of a value request, or the record's defining field of a pointer request
  // (attach: the index; mailbox: request word 0; secondary ID: the 8-byte ID); Load: the value
  // read; Store: the value written; otherwise 0.
  std::uint64_t value = 0;
  // Request: what the call returned.
  int result = 0;

  // "store 0x302c 0x1", "load 0x3030 0x0", "request 0xc008ed0a 0x0", "request 0xc008ed0e 0x0
  // -> -1", "open", "map", "fence", ...
  [[nodiscard]] std::string describe() const;

  friend bool operator==(const HostAction&, const HostAction&) = default;
};

class HostTrace {
 public:
  void record(const HostAction& action);
  void violation(std::string text);

  [[nodiscard]] const std::vector<HostAction>& actions() const { return actions_; }
  [[nodiscard]] const std::vector<std::string>& violations() const { return violations_; }
  // describe() of every action, in order.
  [[nodiscard]] std::vector<std::string> described() const;
  // Forgets the actions (the violations stay): for tests that look at one phase of a sequence.
  void clear_actions() { actions_.clear(); }

 private:
  std::vector<HostAction> actions_;
  std::vector<std::string> violations_;
};

}  // namespace qel_standin::card
