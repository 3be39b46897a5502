#!/usr/bin/env bash
# The cost of a prepare under the service unit, under the unit as it was
# with RestrictSUIDSGID=yes, and outside any unit, measured on the booted
# system of the system test: one line, the medians of 3000 round trips
# each. Usage: prepare_cost.sh [DEB_DIR] (as boot_test.sh). Needs what the
# system test needs.
set -euo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
VIMU_SYSTEM_PHASES="install cost" VIMU_PREPARE_COST_FILE=$out \
  bash "$(dirname "$0")/boot_test.sh" "$@" >/dev/null
cat "$out"
