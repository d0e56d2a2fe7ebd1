// Everything of the exchange library in one include: errors, instruction words, the tile
// topology, the timed exchange plans and the host transfer programs.
#pragma once

#include "qel_exchange/error.hpp"
#include "qel_exchange/exchange_plan.hpp"
#include "qel_exchange/host_operations.hpp"
#include "qel_exchange/host_packets.hpp"
#include "qel_exchange/host_programs.hpp"
#include "qel_exchange/host_transfers.hpp"
#include "qel_exchange/plan_patches.hpp"
#include "qel_exchange/plan_program.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_exchange/words.hpp"
