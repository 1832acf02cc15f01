#!/usr/bin/env bash
# zelkorctl on sample subscriptions: the config it prints is what the client
# writes, and a refused subscription gives the client's own text and exit 1.
set -u
CTL="$1"
W="$(mktemp -d)"
trap 'rm -rf "$W"' EXIT
pass=0 fail=0
check() {  # name, condition
  if eval "$2"; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL: $1"; fi
}

cat > "$W/sub.yaml" <<'YAML'
proxies:
- {name: "香港 01", type: ss, server: 1.2.3.4, port: 443, cipher: aes-128-gcm, password: "0123"}
- {name: 日本, type: vless, server: jp.example.net, port: 443, client-fingerprint: firefox, reality-opts: {public-key: k}}
YAML
out="$("$CTL" gen-config --sub "$W/sub.yaml" --mode global --split-only on --app b.exe --app " a.exe" --secret 00112233445566778899aabbccddeeff)"; rc=$?
check "gen-config exits 0" "[ $rc -eq 0 ]"
check "secret" "grep -q '^secret: 00112233445566778899aabbccddeeff$' <<<\"\$out\""
check "process rules sorted, trimmed" "grep -A1 'PROCESS-NAME,a.exe' <<<\"\$out\" | grep -q 'PROCESS-NAME,b.exe'"
check "split ends with MATCH,DIRECT" "grep -q -- '- MATCH,DIRECT' <<<\"\$out\""
check "password stays a string" "grep -q \"password: \\\"0123\\\"\" <<<\"\$out\""
check "reality gets chrome" "grep -q 'client-fingerprint: chrome' <<<\"\$out\""
check "find-process-mode always" "grep -q '^find-process-mode: always$' <<<\"\$out\""

out="$("$CTL" gen-config --sub "$W/sub.yaml" --mode browser --cn-direct off)"
check "browser ends with MATCH,节点选择" "grep -q -- '- MATCH,节点选择' <<<\"\$out\""
check "no cn rules" "! grep -q 'GEOSITE,cn' <<<\"\$out\""

out="$("$CTL" nodes --sub "$W/sub.yaml")"
check "nodes json" "grep -q '\"name\": \"香港 01\"' <<<\"\$out\" && grep -q '\"type\": \"vless\"' <<<\"\$out\""

printf 'proxies:\n- {name: a, server: 0.0.0.0}\n' > "$W/expired.yaml"
out="$("$CTL" gen-config --sub "$W/expired.yaml")"; rc=$?
check "expired plan refused" "[ $rc -eq 1 ] && [ \"\$out\" = '套餐已到期或已停用，续费后即可使用' ]"
echo '<html></html>' > "$W/html.yaml"
out="$("$CTL" nodes --sub "$W/html.yaml")"; rc=$?
check "unrecognised content" "[ $rc -eq 1 ] && grep -q '^订阅内容无法识别，请联系 Telegram 客服 @' <<<\"\$out\""
"$CTL" gen-config --sub "$W/sub.yaml" --mode tun >/dev/null 2>&1; rc=$?
check "bad mode is a usage error" "[ $rc -eq 2 ]"

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
