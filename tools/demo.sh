#!/usr/bin/env bash
# The main job: boot the driver over a default image and show what it does.
set -euo pipefail
build="${1:-build}"
"$build/varsmm" --help
