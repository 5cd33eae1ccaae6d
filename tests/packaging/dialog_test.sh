#!/usr/bin/env bash
# The failure dialog as a player sees it: the real program fails under a private X server, real
# zenity shows the failure, the screen is kept as a PNG, and the program ends with 1 only once the
# player has pressed Return on the dialog.
# usage: dialog_test.sh PROGRAM ARTEFACT_DIR
set -euo pipefail
program=$1
artefacts=$2
mkdir -p "$artefacts"
export LC_ALL=C.UTF-8 LANG=C.UTF-8

fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in Xvfb zenity xdotool xprop import convert; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done

work=$(mktemp -d)
xvfb_pid=""
program_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and tells it on a descriptor; no TCP listener at all.
mkfifo "$work/display"
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 640x480x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
read -r display_number <"$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$display_number"
display=$DISPLAY

# window_content_varies WINDOW FILE: FILE is a picture of WINDOW that is not one flat colour, that
# is, GTK has drawn into it.
window_content_varies() {
  import -display "$display" -window "$1" "$2" 2>/dev/null || return 1
  [ "$(convert "$2" -format '%[fx:standard_deviation>0.01]' info:)" = 1 ]
}

# run_case NAME EXPECTED_PREFIX RECORD ARGUMENT...: the failure text must start with
# EXPECTED_PREFIX (be the whole text when the prefix ends in "$"); RECORD says whether
# "boot-error.json" must hold it.
run_case() {
  local name=$1 expected=$2 record=$3
  shift 3
  local home="$work/$name-home" stderr="$work/$name.stderr"
  mkdir -p "$home"
  env -i PATH=/usr/bin:/bin HOME="$home" DISPLAY="$display" LC_ALL=C.UTF-8 LANG=C.UTF-8 \
    "$program" "$@" 2>"$stderr" &
  program_pid=$!

  local window
  window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Quilvane$' 2>/dev/null | head -n1) ||
    fail "$name: no window titled Quilvane appeared; program said: $(cat "$stderr")"
  [ "$(xdotool getwindowname "$window")" = Quilvane ] || fail "$name: window name"
  xprop -display "$display" -id "$window" WM_NAME | grep -qx 'WM_NAME(\(STRING\|UTF8_STRING\|COMPOUND_TEXT\)) = "Quilvane"' ||
    fail "$name: WM_NAME is $(xprop -display "$display" -id "$window" WM_NAME)"

  # What the program printed is the failure text; zenity must have been given exactly that.
  local text
  text=$(cat "$stderr")
  [ "$(cat "$stderr"; echo .)" = "$text"$'\n.' ] || fail "$name: standard error is not one line: $(cat "$stderr")"
  case "$expected" in
    *'$') [ "$text" = "${expected%'$'}" ] || fail "$name: failure text is '$text'" ;;
    *) [[ "$text" == "$expected"* ]] || fail "$name: failure text is '$text'" ;;
  esac
  local zenity_pid
  zenity_pid=$(xdotool getwindowpid "$window")
  [ "$(ps -o ppid= -p "$zenity_pid" | tr -d ' ')" = "$program_pid" ] ||
    fail "$name: the dialog is not the program's own child"
  local -a argv=()
  mapfile -d '' argv <"/proc/$zenity_pid/cmdline"
  local -a want=(zenity --no-markup --error --title Quilvane --text "$text")
  [ "${#argv[@]}" = "${#want[@]}" ] || fail "$name: zenity got ${#argv[@]} arguments: ${argv[*]}"
  local i
  for i in "${!want[@]}"; do
    [ "${argv[$i]}" = "${want[$i]}" ] || fail "$name: zenity argument $i is '${argv[$i]}', not '${want[$i]}'"
  done

  local attempt
  for attempt in $(seq 50); do
    window_content_varies "$window" "$work/window.png" && break
    [ "$attempt" = 50 ] && fail "$name: the dialog was never drawn"
  done
  import -display "$display" -window root "$artefacts/$name.png"

  kill -0 "$program_pid" 2>/dev/null || fail "$name: the program ended before the dialog was closed"
  xdotool windowfocus --sync "$window" key --clearmodifiers Return
  local status=0
  wait "$program_pid" || status=$?
  program_pid=""
  [ "$status" = 1 ] || fail "$name: exit status $status after the dialog closed"
  [ ! -d "/proc/$zenity_pid" ] || fail "$name: zenity still runs"
  local record_file="$home/.local/share/quilvane/launcher/boot-error.json"
  if [ "$record" = record ]; then
    [ "$(cat "$record_file")" = "\"$text\"" ] || fail "$name: boot-error.json holds '$(cat "$record_file")'"
  else
    [ ! -e "$record_file" ] || fail "$name: boot-error.json written without a profile"
  fi
  echo "$name: ok, screen kept in $artefacts/$name.png"
}

# Refused before the profile is touched: a text known to the letter.
run_case local-port 'Canal local désactivé$' no-record --local-port=7000
# No launcher installed and no service to update from: the player's usual first failure.
run_case no-launcher 'Aucun lanceur vérifié disponible: ' record
