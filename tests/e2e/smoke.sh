#!/usr/bin/env bash
# Smoke test of the real client. Run it under a display and a session bus:
#   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" smoke.sh CLIENT BASE_URL OUT_DIR
# Each process it starts runs in a session of its own, whose whole group is ended at exit.
set -uo pipefail
client=$1 expected_base_url=$2 out_dir=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out_dir"

. "$here/lib.sh"
work=$e2e_work

spawn "$out_dir/first.log" "$client"
first=$spawned

window() { xdotool search --onlyvisible --name '^Vorn$' | head -n1; }
window_shown() { [[ -n $(window) ]]; }
check "one window titled Vorn appears" wait_for 30 window_shown
win=$(window)
check "exactly one such window" test "$(xdotool search --onlyvisible --name '^Vorn$' | wc -l)" -eq 1
info=$(xwininfo -id "$win")
check "it is 900 wide" grep -q 'Width: 900$' <<<"$info"
check "it is 640 high" grep -q 'Height: 640$' <<<"$info"
hints=$(xprop -id "$win" WM_NORMAL_HINTS)
check "it cannot shrink below 720 x 520" grep -q 'minimum size: 720 by 520' <<<"$hints"
check "it has no maximum size" bash -c "! grep -q 'maximum size' <<<\"\$0\"" "$hints"

data_dir=$XDG_DATA_HOME/app.vorn.desktop
check "the data directory and vorn.db are created" wait_for 10 test -s "$data_dir/vorn.db"

start=$SECONDS
timeout 10 "$client" vorn://smoke/second >"$out_dir/second.log" 2>&1
second_status=$?
check "a second launch exits with 0" test "$second_status" -eq 0
check "a second launch ends at once" test $((SECONDS - start)) -le 3
check "the first instance keeps running" kill -0 "$first"
check "the window is still the only one" test "$(xdotool search --onlyvisible --name '^Vorn$' | wc -l)" -eq 1

kill -TERM -- "-$first" 2>/dev/null
wait "$first" 2>/dev/null

# A data directory that cannot be created stops start-up with the state's error.
: >"$work/not-a-dir"
XDG_DATA_HOME=$work/not-a-dir timeout 30 "$client" >"$out_dir/unusable.log" 2>&1 </dev/null
unusable_status=$?
check "start-up on an unusable data directory stops with a failure" test "$unusable_status" -ne 0 -a "$unusable_status" -ne 124
check "and says why" grep -q '^init paths: Io(' "$out_dir/unusable.log"

check "WebKitWebDriver listens" start_driver "$out_dir/driver.log"
driver=$spawned
check "the page's bridge answers through WebDriver" \
  timeout 120 node "$here/webdriver.mjs" "$driver_url" "$client" "$expected_base_url" \
  "$out_dir/screenshot.png"
check "a screenshot was written" test -s "$out_dir/screenshot.png"
# The driver started the client and leaves it be: it ends by itself, with its window.
client_ended() { ! pgrep -P "$driver" >/dev/null; }
check "the client ends with its window while page statements run" wait_for 5 client_ended
# Nothing is left to hand over to: the next launch opens a window of its own.
spawn "$out_dir/after-close.log" "$client"
after_close=$spawned
check "a launch after the window closed shows a window of its own" wait_for 30 window_shown
check "and keeps running" kill -0 "$after_close"

echo "$failures failed"
((failures == 0))
