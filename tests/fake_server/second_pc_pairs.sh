#!/usr/bin/env bash
# The local server, started as the run command starts it, pairs a second PC: each PC (a
# harness with a data directory of its own) types another of the codes the server printed,
# and a code already claimed pairs nothing more.
#   second_pc_pairs.sh DEVSERVER HARNESS
set -uo pipefail
devserver=$1 harness=$2
work=$(mktemp -d /tmp/vorn-second-pc-XXXXXX)
server=
cleanup() {
  [[ -z $server ]] || { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT

"$devserver" --port 0 >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  grep -q '^pairing code: ' "$work/server.log" && break
  sleep 0.1
done
url=$(sed -n 's/^vorn-devserver listening on //p' "$work/server.log")
mapfile -t codes < <(sed -n 's/^pairing code: //p' "$work/server.log")
if [[ -z $url || ${#codes[@]} -lt 2 ]]; then
  echo "FAILED: the server printed no address or fewer than two codes:"; cat "$work/server.log"
  exit 1
fi

failures=0
# pair PC CODE EXPECTED: pairs a fresh PC named PC with CODE; its answer must hold EXPECTED.
pair() {
  mkdir -p "$work/$1"
  printf '{"base_url": "%s"}\n' "$url" >"$work/$1/settings.json"
  local answer
  answer=$(printf '{"id": 1, "cmd": "pair_device", "args": {"code": "%s", "label": "%s"}}\n' \
             "$2" "$1" | timeout 20 "$harness" --data-dir "$work/$1" --stdio)
  if [[ $answer == *"$3"* ]]; then
    echo "ok: $1 with code $2"
  else
    echo "FAILED: $1 with code $2 answered: $answer"; failures=$((failures + 1))
  fi
}

pair first-pc "${codes[0]}" '"ok":true'
pair second-pc "${codes[1]}" '"ok":true'
pair third-pc "${codes[0]}" 'unknown or already claimed pairing code'
((failures == 0))
