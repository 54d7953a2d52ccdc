# Shared by the end-to-end scripts; source it. It makes a private work directory with a data
# home and a runtime directory, and ends every process group started through `spawn` at exit.

e2e_work=$(mktemp -d /tmp/vorn-e2e-XXXXXX)
export XDG_DATA_HOME=$e2e_work/data XDG_RUNTIME_DIR=$e2e_work/run
mkdir -p "$XDG_DATA_HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

e2e_groups=()
e2e_cleanup() {
  exec 2>/dev/null  # no job notices for the groups ended here
  for g in "${e2e_groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null; done
  rm -rf "$e2e_work"
}
trap e2e_cleanup EXIT

# spawn LOG COMMAND...: runs COMMAND in a session of its own; its pid is left in $spawned.
spawn() {
  setsid "${@:2}" >"$1" 2>&1 &
  spawned=$!
  e2e_groups+=("$spawned")
}

failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
wait_for() {  # wait_for SECONDS COMMAND...
  local until=$((SECONDS + $1))
  while ! "${@:2}" >/dev/null 2>&1; do
    ((SECONDS < until)) || return 1
    sleep 0.2
  done
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_driver LOG: starts WebKitWebDriver on a free port and leaves its URL in $driver_url.
start_driver() {
  local port
  port=$(free_port)
  spawn "$1" WebKitWebDriver --port="$port"
  driver_url=http://127.0.0.1:$port
  wait_for 20 curl -sf "$driver_url/status"
}
