#!/usr/bin/env bash
# Subscription parse benchmark: ours against js-yaml under Node, on a
# 10,000-node subscription (about 2.4 MB) and on one of 4 MiB.
# Prints time and peak memory of each and the ratio ours/theirs.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="$ROOT/build/linux/bench/sub_bench"
[ -x "$BIN" ] || { echo "build the linux preset first"; exit 1; }
command -v node >/dev/null || { echo "node is needed for the yardstick"; exit 1; }
JSYAML=/usr/share/nodejs/js-yaml
[ -d "$JSYAML" ] || apt-get install -y -qq node-js-yaml >/dev/null
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

"$BIN" gen 10000 "$WORK/10k.yaml"
"$BIN" gen 17000 "$WORK/big.yaml"
# Trim the big one to just under 4 MiB at a record boundary.
python3 - "$WORK/big.yaml" <<'PY'
import sys
p = sys.argv[1]
data = open(p, 'rb').read()
cut = data.rfind(b'\n- ', 0, 4 * 1024 * 1024 - 1)
open(p, 'wb').write(data[:cut + 1])
PY

cat > "$WORK/js.js" <<JS
const fs = require('fs');
const yaml = require('$JSYAML');
const text = fs.readFileSync(process.argv[2], 'utf8');
const t0 = process.hrtime.bigint();
const doc = yaml.load(text);
const cache = JSON.stringify(doc.proxies);
const ms = Number(process.hrtime.bigint() - t0) / 1e6;
console.log('ms=' + ms.toFixed(1) + ' rss_kb=' + Math.round(process.resourceUsage().maxRSS) + ' nodes=' + doc.proxies.length + ' cache=' + cache.length);
JS

best() {  # best of three runs: "ms rss"
  local out best_ms=999999 rss=0
  for _ in 1 2 3; do
    out="$("$@")"
    ms="$(sed -E 's/.*ms=([0-9.]+).*/\1/' <<<"$out")"
    r="$(sed -E 's/.*rss_kb=([0-9]+).*/\1/' <<<"$out")"
    if awk -v a="$ms" -v b="$best_ms" 'BEGIN{exit !(a<b)}'; then best_ms=$ms; rss=$r; fi
  done
  echo "$best_ms $rss"
}

for f in 10k big; do
  size=$(stat -c %s "$WORK/$f.yaml")
  read -r ours_ms ours_rss < <(best "$BIN" parse "$WORK/$f.yaml")
  read -r js_ms js_rss < <(best node "$WORK/js.js" "$WORK/$f.yaml")
  printf '%-4s %8d bytes  ours %7.1f ms %7d KiB | js-yaml %7.1f ms %7d KiB | time ratio ours/js-yaml %.2f\n' \
    "$f" "$size" "$ours_ms" "$ours_rss" "$js_ms" "$js_rss" "$(awk -v a="$ours_ms" -v b="$js_ms" 'BEGIN{print a/b}')"
done
