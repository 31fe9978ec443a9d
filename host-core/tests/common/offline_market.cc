// Linked into every test and benchmark program: a host or plug-in manager started without a
// catalogue cache fetches one from the marketplace, so unless the run names a server of its
// own, the catalogue address is a closed port on the loopback address and nothing leaves the
// machine.
#include <stdlib.h>

namespace {

struct OfflineMarket {
  OfflineMarket() { ::setenv("QUOR_AGENT_PLUGIN_MARKET_URL", "http://127.0.0.1:9/catalog.json", 0); }
};

const OfflineMarket offline_market;

}  // namespace
