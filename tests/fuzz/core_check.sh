#!/usr/bin/env bash
# The configurations zelkorctl writes for the seeds of the sub_config
# harness (the subscriptions the fuzzer found among them) are read by the
# core stand-in's own reader, tests/fixtures/core.py: every subscription the
# client accepts must give a configuration the core takes. One Python
# process reads them all.
set -u
CTL="$1"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
W="$(mktemp -d)"
trap 'rm -rf "$W"' EXIT
mkdir -p "$W/home" "$W/configs"
echo geoip > "$W/home/geoip.dat"
echo geosite > "$W/home/geosite.dat"
accepted=0
for f in "$ROOT"/tests/fuzz/corpus/sub_config/*; do
  n="$(basename "$f")"
  # Global mode with split routing and the node names as programs: every
  # kind of rule the generator writes.
  apps=()
  while IFS= read -r name; do apps+=(--app "$name.exe"); done < <("$CTL" nodes --sub "$f" 2>/dev/null |
    python3 -c 'import json, sys; [print(n["name"]) for n in (json.load(sys.stdin) or [])]' 2>/dev/null)
  if "$CTL" gen-config --sub "$f" --mode global --split-only on "${apps[@]}" >"$W/configs/$n.global.yaml" 2>/dev/null; then
    "$CTL" gen-config --sub "$f" --mode browser --cn-direct off >"$W/configs/$n.browser.yaml"
    accepted=$((accepted + 1))
  else
    rm -f "$W/configs/$n.global.yaml"
  fi
done
echo "core_check: $accepted subscriptions accepted"
python3 - "$ROOT/tests/fixtures/core.py" "$W/home" "$W"/configs/*.yaml <<'PY'
import importlib.machinery, sys
core = importlib.machinery.SourceFileLoader("core", sys.argv[1]).load_module()
failed = 0
for path in sys.argv[3:]:
    try:
        core.load_config(path, sys.argv[2])
    except core.ConfigError as e:
        failed += 1
        print(f"FAIL: the core refuses {path.rsplit('/', 1)[-1]}: {e}")
sys.exit(1 if failed else 0)
PY
