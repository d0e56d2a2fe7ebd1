// The syncs of each role, and the checks of a sync word against them.
#include "sync_roles.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace qel_standin::card {
namespace {

// Sync selectors by what they do.
constexpr std::uint8_t kStepSync = 3;         // an exchange step: the control sync, an active row
constexpr std::uint8_t kStandAsideSync = 1;   // a step or phase the tile takes no part in
constexpr std::uint8_t kTargetEntry = 7;      // a target joins the phase
constexpr std::uint8_t kRequestEntry = 15;    // a request tile joins the phase
constexpr std::uint8_t kTargetClose = 0;      // a target's own operation ends
constexpr std::uint8_t kClosingSequence = 7;  // the tile leaves the phase
// Sans selectors: what a tile stands aside from.
constexpr std::uint8_t kAsideFromExchange = 0;
constexpr std::uint8_t kAsideFromHost = 1;

struct RoleSyncs {
  HostRole role;
  std::array<std::uint8_t, HostSyncs::kMost> selectors;
  std::uint8_t count;

  [[nodiscard]] std::span<const std::uint8_t> made() const {
    return std::span(selectors).first(count);
  }
};

constexpr std::array<RoleSyncs, 4> kRoles = {{
    {HostRole::Bystander, {kStandAsideSync}, 1},
    {HostRole::Target, {kTargetEntry, kTargetClose, kClosingSequence}, 3},
    {HostRole::Request, {kRequestEntry, kClosingSequence}, 2},
    {HostRole::Combined, {kRequestEntry, kTargetClose, kClosingSequence}, 3},
}};

std::span<const std::uint8_t> made_so_far(const HostSyncs& made) {
  return std::span(made.selectors).first(made.count);
}

}  // namespace

bool exchange_sync_fits(std::uint32_t count, std::uint8_t selector,
                        std::optional<std::uint8_t> sans) {
  if (count % 2 == 1) return !sans && selector == kStepSync;
  if (sans) return *sans == kAsideFromExchange && selector == kStandAsideSync;
  return selector == kStepSync;
}

bool host_sync_fits(const HostSyncs& made, std::uint8_t selector, std::optional<std::uint8_t> sans,
                    bool repeat) {
  if (made.count == HostSyncs::kMost) return false;
  if (sans.has_value() != (selector == kStandAsideSync)) return false;
  if (sans && *sans != kAsideFromHost) return false;
  if (made.count == 0 && repeat != (selector == kStandAsideSync)) return false;
  const auto so_far = made_so_far(made);
  return std::ranges::any_of(kRoles, [&](const RoleSyncs& role) {
    return role.count > made.count && std::ranges::equal(role.made().first(made.count), so_far) &&
           role.selectors[made.count] == selector;
  });
}

bool host_send_fits(const HostSyncs& made) {
  return made.count == 1 && made.selectors[0] != kStandAsideSync;
}

std::optional<HostRole> host_role_made(const HostSyncs& made) {
  const auto so_far = made_so_far(made);
  for (const RoleSyncs& role : kRoles) {
    if (std::ranges::equal(role.made(), so_far)) return role.role;
  }
  return std::nullopt;
}

HostRole host_role_shown(bool sent_bitmap, bool sent_headers) {
  if (sent_bitmap) return sent_headers ? HostRole::Combined : HostRole::Request;
  return sent_headers ? HostRole::Target : HostRole::Bystander;
}

}  // namespace qel_standin::card
