#!/usr/bin/env bash
# Installs what is missing, then runs every test suite of the project. Each
# suite is one script under scripts/suites/ that builds what it needs in its
# own build folder and fails on any failure; all suites run even when one
# fails, and the exit status is non-zero if any did.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh || exit 1

failed=()
suite() {
    echo "=== suite: $1"
    bash "scripts/suites/$1.sh" || failed+=("$1")
}

# One line per suite.
suite release # Release build: unit and real-host tests

if ((${#failed[@]})); then
    echo "=== failed suites: ${failed[*]}"
    exit 1
fi
echo "=== all suites passed"
