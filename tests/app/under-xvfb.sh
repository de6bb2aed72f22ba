#!/usr/bin/env bash
# Starts the real executable as a user would, from a folder of its own (its settings and packs
# folder go there, never into the source tree):
# 1. without a display: one clear line and a non-zero exit, no abort;
# 2. on a real X server (Xvfb): the two start-up lines first, then the view model's lines, and
#    its window on screen; then it is ended;
# 3. when the view model cannot be made (here its "packs" folder is a file): the failure logged
#    and shown in a box titled "错误"; then it is ended.
# Each wait polls for its condition with a deadline, so a broken start fails instead of hanging.
set -euo pipefail

exe=$1
# Under AddressSanitizer: libxkbcommon-x11 (Qt's X11 keyboard set-up) strndup()s a name with a
# length that runs past its buffer; the copy stops at the terminator, the strict check of the
# whole length does not. That is the system library's affair, not the program's.
if [ -n "${ASAN_OPTIONS:-}" ]; then export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/ostrella"

fail() {
  echo "FAILED: $*" >&2
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $(basename "$log")" >&2; cat "$log" >&2; }
  done
  exit 1
}

# 1. No display.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$work/ostrella" >"$work/no-display.log" 2>&1 ||
  status=$?
[ "$status" -eq 1 ] || fail "without a display the exit status is $status, not 1"
grep -q "没有可用的图形显示" "$work/no-display.log" || fail "no line says that there is no display"

# 2. and 3. On Xvfb: one server for both starts, told not to reset when its last client goes (a
# program that connects while the server resets after the previous one has left is refused, and
# aborts in the toolkit before its own start-up could fail), and each start waits until the server
# takes a client. The inner script runs with DISPLAY set by xvfb-run; for each start it starts the
# program in its folder, waits for a window of the title and a log line, and ends the program. Its
# exit status names the start that failed: 1 or 2 when the program did not get there, 11 or 12
# when the server never took a client.
mkdir "$work/broken"
cp "$exe" "$work/broken/ostrella"
touch "$work/broken/packs"
cat >"$work/sessions.sh" <<'SESSIONS'
#!/usr/bin/env bash
set -u
server_takes_clients() {
  for _ in $(seq 300); do
    xwininfo -root >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
start() {
  local folder=$1 title=$2 line=$3
  "$folder/ostrella" >"$folder/app.log" 2>&1 &
  local app=$!
  local shown=no
  for _ in $(seq 300); do
    if ! kill -0 "$app" 2>/dev/null; then break; fi
    # Under the C locale xwininfo cannot print a title that is not ASCII ("错误").
    if LC_ALL=C.UTF-8 xwininfo -root -tree 2>/dev/null | grep -q "\"$title\""; then
      if grep -q "$line" "$folder/app.log"; then shown=yes; break; fi
    fi
    sleep 0.1
  done
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  [ "$shown" = yes ]
}
number=0
while [ $# -ge 3 ]; do
  number=$((number + 1))
  server_takes_clients || exit $((10 + number))
  start "$1" "$2" "$3" || exit "$number"
  shift 3
done
SESSIONS
chmod +x "$work/sessions.sh"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
status=0
xvfb-run -a -e "$work/xvfb.log" -s "-screen 0 1280x800x24 -noreset" "$work/sessions.sh" \
  "$work" Ostrella "MainWindowViewModel初始化完成" \
  "$work/broken" 错误 "ERROR \[Application\] 启动失败 | Exception: .*packs" || status=$?
case $status in
  0) ;;
  1) fail "the window did not show within 30 s" ;;
  2) fail "a failed start was not logged and shown: $(cat "$work/broken/app.log")" ;;
  11 | 12) fail "the X server took no client within 30 s" ;;
  *) fail "xvfb-run ended with status $status" ;;
esac

# The log, in order: the two start-up lines before anything else, then the view model's lines.
mapfile -t lines <"$work/app.log"
[[ ${lines[0]:-} == *"INFO  [Application] Ostrella GUI应用程序启动" ]] ||
  fail "the first line is not the start-up line"
[[ ${lines[1]:-} == *"INFO  [Application] 日志系统已配置 - 控制台输出，默认级别: Information" ]] ||
  fail "the second line is not the logging line"
grep -q "INFO  \[MainWindowViewModel\] MainWindowViewModel初始化开始" "$work/app.log" ||
  fail "the view model did not log its start"
grep -q "INFO  \[MainWindowViewModel\] 目标定义加载完成，共找到 3 个目标" "$work/app.log" ||
  fail "the view model did not load the three built-in targets"
grep -q "INFO  \[MainWindowViewModel\] MainWindowViewModel初始化完成" "$work/app.log" ||
  fail "the view model did not log its end"
# A missing font or translation is logged as a warning of the application.
if grep -q "WARN  \[Application\]\|ERROR" "$work/app.log"; then fail "warnings or errors logged"; fi

echo "the application started, showed its window and logged its start-up"
