#!/usr/bin/env bash
# The subscription's path, ours against js-yaml and the yaml package under
# Node, on the same generated files: a 10,000-node subscription (about
# 2.4 MB) and one of just under 4 MiB. Ours: parse, checks, records taken
# over, cache encoded and config.yaml written, in process. Theirs: parse and
# dump of the same file. Each is run 7 times, one run per process, taking
# turns; the row shows the medians and the ratios theirs/ours (the goal is
# at least 5x js-yaml and 20x yaml). SUB_BENCH_RUNS sets the runs,
# SUB_BENCH_BIN another build's sub_bench (to compare versions).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${SUB_BENCH_BIN:-$ROOT/build/linux/bench/sub_bench}"
RUNS="${SUB_BENCH_RUNS:-7}"
[ -x "$BIN" ] || { echo "build the linux preset first"; exit 1; }
command -v node >/dev/null || { echo "node is needed for the yardsticks"; exit 1; }
# The yardsticks' versions are pinned by bench/package-lock.json.
if [ ! -d "$ROOT/bench/node_modules/js-yaml" ] || [ ! -d "$ROOT/bench/node_modules/yaml" ]; then
  (cd "$ROOT/bench" && npm ci --silent --no-audit --no-fund >/dev/null)
fi
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

"$BIN" gen 10000 "$WORK/10k.yaml"
"$BIN" gen 17000 "$WORK/4mib.yaml"
# Trim the big one to just under 4 MiB at a record boundary.
python3 - "$WORK/4mib.yaml" <<'PY'
import sys
p = sys.argv[1]
data = open(p, 'rb').read()
cut = data.rfind(b'\n- ', 0, 4 * 1024 * 1024 - 1)
open(p, 'wb').write(data[:cut + 1])
PY

cat > "$WORK/yardstick.js" <<'JS'
// node yardstick.js js-yaml|yaml FILE: parse and dump, timed in process.
const fs = require('fs');
const [lib, file] = process.argv.slice(2);
const text = fs.readFileSync(file, 'utf8');
let parse, dump;
if (lib === 'js-yaml') {
  const y = require('js-yaml');
  parse = (t) => y.load(t);
  dump = (d) => y.dump(d);
} else {
  const y = require('yaml');
  parse = (t) => y.parse(t);
  dump = (d) => y.stringify(d);
}
const t0 = process.hrtime.bigint();
const doc = parse(text);
const out = dump(doc);
const ms = Number(process.hrtime.bigint() - t0) / 1e6;
console.log('ms=' + ms.toFixed(1) + ' nodes=' + doc.proxies.length + ' bytes=' + out.length);
JS

ms_of() { sed -E 's/.*ms=([0-9.]+).*/\1/' <<<"$1"; }
median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }

for f in 10k 4mib; do
  size=$(stat -c %s "$WORK/$f.yaml")
  rm -f "$WORK/ours" "$WORK/js" "$WORK/yaml"
  for _ in $(seq "$RUNS"); do
    ms_of "$("$BIN" parse "$WORK/$f.yaml" 2>/dev/null)" >>"$WORK/ours"
    ms_of "$(NODE_PATH="$ROOT/bench/node_modules" node "$WORK/yardstick.js" js-yaml "$WORK/$f.yaml")" >>"$WORK/js"
    ms_of "$(NODE_PATH="$ROOT/bench/node_modules" node "$WORK/yardstick.js" yaml "$WORK/$f.yaml")" >>"$WORK/yaml"
  done
  ours=$(median <"$WORK/ours")
  js=$(median <"$WORK/js")
  yl=$(median <"$WORK/yaml")
  label=$([ "$f" = 10k ] && echo "10,000-node subscription" || echo "4 MiB subscription")
  printf '%-24s %8d bytes -> config.yaml: ours %6.1f ms | js-yaml %7.1f ms, %5.1fx ours (goal 5x) | yaml %7.1f ms, %5.1fx ours (goal 20x)\n' \
    "$label" "$size" "$ours" "$js" "$(awk -v a="$js" -v b="$ours" 'BEGIN{print a/b}')" \
    "$yl" "$(awk -v a="$yl" -v b="$ours" 'BEGIN{print a/b}')"
done
