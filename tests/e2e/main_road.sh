#!/usr/bin/env bash
# The main road through the real window against the reference server. Run it under a display
# and a session bus:
#   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
#     main_road.sh CLIENT DEVSERVER HARNESS OUT_DIR
set -uo pipefail
client=$1 devserver=$2 harness=$3 out_dir=$4
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out_dir" && mkdir -p "$out_dir"

. "$here/lib.sh"
work=$e2e_work
# Keeps the chooser's home folder and the emulators' default folders inside the test.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME"

codes=(246810 135790 975310 864200)
code_args=()
for code in "${codes[@]}"; do code_args+=(--code "$code"); done
spawn "$out_dir/devserver.log" "$devserver" --port 0 "${code_args[@]}"
server_pid=$spawned
server_listens() { grep -q '^vorn-devserver listening on ' "$out_dir/devserver.log"; }
if ! wait_for 10 server_listens; then
  echo "FAILED: the reference server did not start"; cat "$out_dir/devserver.log"; exit 1
fi
server_url=$(sed -n 's/^vorn-devserver listening on //p' "$out_dir/devserver.log")

# The server the user chose last time; the pairing screen starts from it.
mkdir -p "$XDG_DATA_HOME/app.vorn.desktop"
printf '{\n  "base_url": "%s"\n}\n' "$server_url" >"$XDG_DATA_HOME/app.vorn.desktop/settings.json"

check "WebKitWebDriver listens" start_driver "$out_dir/driver.log"
check "the main road runs through the window" \
  timeout 150 node "$here/main_road.mjs" "$driver_url" "$client" "$harness" "$server_url" \
  "$server_pid" "$work" "$out_dir" "${codes[@]}"

echo "$failures failed"
((failures == 0))
