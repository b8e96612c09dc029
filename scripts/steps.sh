# steps.sh - sourced by the scripts: runs a long step with its output in a
# log file, shows how far it has got, and prints the log only when the step
# fails.
#
#   step_run TITLE LOG COMMAND...   runs COMMAND (stdout and stderr to LOG);
#                                   its status is the command's
#   step_show_build_log LOG         what a failed build said (progress lines left out)
#   step_show_ctest_log LOG         the output of each failed test, and the list
#   step_time SECONDS               "42 s", "3 min 5 s"
#
# Progress is the highest count the log has shown so far: make's "[ 45%]",
# ninja's "[12/140]", ctest's "12/300 Test #...". make prints a percentage
# per target, so across parallel targets its figures go back and forth; the
# highest one does not. On a terminal it is one line that is rewritten; in a
# log (CI) a line every 20 s.

_step_pid=""

_step_abort() {
  if [[ -n $_step_pid ]]; then
    kill -TERM -- "-$_step_pid" 2>/dev/null || kill -TERM "$_step_pid" 2>/dev/null
  fi
  exit 130
}
trap _step_abort INT TERM

step_time() {
  local s=$1
  if ((s < 60)); then
    echo "$s s"
  else
    echo "$((s / 60)) min $((s % 60)) s"
  fi
}

# The progress of the log in percent, or nothing.
_step_percent() {
  tail -c 16384 "$1" 2>/dev/null | sed -nE \
    -e 's/^\[ *([0-9]+)%\].*/\1/p' \
    -e 's/^\[([0-9]+)\/([0-9]+)\].*/\1 \2/p' \
    -e 's/^ *([0-9]+)\/([0-9]+) Test +#.*/\1 \2/p' |
    awk 'NF == 1 { p = $1 } NF == 2 && $2 > 0 { p = int($1 * 100 / $2) } END { if (p != "") print p }'
}

step_run() {
  local title=$1 log=$2
  shift 2
  local start=$SECONDS last=$SECONDS best=-1 shown=-1 p rc=0 tty=0
  [[ -t 1 ]] && tty=1
  # A process group of its own, so that an interrupt stops all of it.
  setsid "$@" >"$log" 2>&1 </dev/null &
  _step_pid=$!
  while kill -0 "$_step_pid" 2>/dev/null; do
    sleep 0.5
    p=$(_step_percent "$log")
    [[ -n $p ]] && ((p > best)) && best=$p
    if ((tty)); then
      if ((best >= 0)); then
        printf '\r  %s: %d%% (%s)\033[K' "$title" "$best" "$(step_time $((SECONDS - start)))"
      else
        printf '\r  %s (%s)\033[K' "$title" "$(step_time $((SECONDS - start)))"
      fi
    elif ((SECONDS - last >= 20 && best != shown)); then
      if ((best >= 0)); then
        echo "  $title: $best% ($(step_time $((SECONDS - start))))"
      else
        echo "  $title ($(step_time $((SECONDS - start))))"
      fi
      last=$SECONDS
      shown=$best
    fi
  done
  wait "$_step_pid" || rc=$?
  _step_pid=""
  ((tty)) && printf '\r\033[K'
  return "$rc"
}

# Everything but the progress lines, at most the last 150 lines of it.
step_show_build_log() {
  local log=$1
  grep -vE '^\[ *[0-9]+%\]|^\[[0-9]+/[0-9]+\]|^make\[[0-9]+\]: (Entering|Leaving)|Consolidate compiler generated dependencies' \
    "$log" | tail -n 150
  echo "(full log: $log)"
}

# For every test that did not pass: its status line and its output (ctest
# prints a failed test's output right after its status line when run with
# --output-on-failure); then ctest's closing list.
step_show_ctest_log() {
  local log=$1
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { show = ($0 !~ / (Passed|\*\*\*Skipped) +[0-9.]+ sec$/) }
    /^[0-9]+% tests passed/ { show = 0; tail = 1 }
    /^ +Start +[0-9]+: / { next }
    show || tail { print }
  ' "$log" | tail -n 400
  echo "(full log: $log)"
}
