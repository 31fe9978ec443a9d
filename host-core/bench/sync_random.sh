#!/bin/sh
# The randomized three-device sync test (tests/config_sync/sync_random_test.cpp) over many seeds,
# on every server and mode it covers: seeds 1..VELT_SYNC_SEEDS (default 40), VELT_SYNC_STEPS
# steps each (default 24). A failing seed is printed with its steps, shrunk.
#   host-core/bench/sync_random.sh [build folder, default build]
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
export VELT_SYNC_SEEDS="${VELT_SYNC_SEEDS:-40}"
exec "$build/host-core/test_config_sync" --gtest_filter='SyncRandom.*'
