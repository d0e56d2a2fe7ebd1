// Everything of the exchange library in one include: errors, instruction words, the tile
// topology and the timed exchange plans.
#pragma once

#include "qel_exchange/error.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_exchange/words.hpp"
