#!/usr/bin/env bash
# Compares the dynamic symbols a library defines with an expected list.
set -euo pipefail
lib=$1 expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' | sort -u)
want=$(grep -v '^#' "$expected" | grep -v '^$' | sort -u)
if [ "$actual" != "$want" ]; then
  echo "exports of $(basename "$lib") differ from $(basename "$expected"):"
  diff <(echo "$want") <(echo "$actual") || true
  exit 1
fi
echo "exports of $(basename "$lib"): $(echo "$actual" | wc -l) names, as expected"
