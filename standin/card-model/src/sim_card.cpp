// The in-process card as the driver sees it, and the registry of named cards.
#include "qel_standin/card/sim_card.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace qel_standin::card {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<SimCard>, std::less<>> cards;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

SimCard::SimCard()
    : registers_(trace_, faults_),
      requests_(trace_, faults_, registers_),
      autoloader_(registers_, trace_, tiles_),
      loader_(registers_, requests_, trace_, tiles_, autoloader_),
      debug_(registers_, trace_, tiles_) {
  registers_.set_execution_hook([this] { (void)tiles_.run(); });
}

SimCardRegistration::SimCardRegistration(std::string name, std::shared_ptr<SimCard> card)
    : name_(std::move(name)) {
  std::scoped_lock lock(registry().mutex);
  registry().cards.insert_or_assign(name_, std::move(card));
}

SimCardRegistration::~SimCardRegistration() {
  std::scoped_lock lock(registry().mutex);
  registry().cards.erase(name_);
}

std::shared_ptr<SimCard> find_sim_card(std::string_view name) {
  if (name.empty()) return std::make_shared<SimCard>();
  std::scoped_lock lock(registry().mutex);
  const auto found = registry().cards.find(name);
  return found == registry().cards.end() ? nullptr : found->second;
}

}  // namespace qel_standin::card
