#!/usr/bin/env bash
# scripts/run with a stand-in application (OMBRELIN_RUN_APP) in a copy of the
# scripts: what the application is given (the caller's configuration, data
# and state folders; a download address that serves the build's archive, or
# the caller's own), that the private session's daemons keep their folders
# to themselves, and that nothing started is left behind.
#   run_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL ($case_name): $*" >&2
  failures=$((failures + 1))
}

top=$work/top
mkdir -p "$top/scripts" "$top/build"
cp "$source_dir/scripts/run" "$source_dir/scripts/pipewire-session" "$top/scripts/"
archive=$top/build/OmbrelinNatural-2.zip
head -c 300000 /dev/urandom >"$archive"

# The caller's own folders, and a runtime folder where no PipeWire answers.
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state
export XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset OMBRELIN_MODEL_URL

# The stand-in writes its environment, what the download address serves (on
# loopback only) and, in a private session, the daemons' environments; it
# ends with the status it is told.
cat >"$work/app" <<'APP'
#!/usr/bin/env bash
out=$STANDIN_OUT
env | sort >"$out.env"
printf '%s\n' "$@" >"$out.args"
if [[ ${OMBRELIN_MODEL_URL:-} == http://127.0.0.1:* ]]; then
  /usr/bin/python3 -c 'import sys, urllib.request; sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[1], timeout=30).read())' \
    "$OMBRELIN_MODEL_URL" >"$out.download" || true
fi
# What else runs for it: the script's other children, the session's daemons.
ps -o pid=,comm= --ppid "$PPID" | grep -v " ${0##*/}\$" >"$out.started" || true
session=$(dirname "$XDG_RUNTIME_DIR")
for daemon in pipewire wireplumber; do
  if [[ -f $session/$daemon.pid ]]; then
    pid=$(cat "$session/$daemon.pid")
    tr '\0' '\n' <"/proc/$pid/environ" | grep '^XDG_' | sort >"$out.$daemon" || true
    echo "$pid $daemon" >>"$out.started"
  fi
done
exit "${STANDIN_STATUS:-0}"
APP
chmod +x "$work/app"

value() {  # file name
  sed -n "s/^$2=//p" "$1"
}

# case display caller_url archive_present status
run_case() {
  case_name=$1
  local display=$2 caller_url=$3 present=$4 status=$5
  local out=$work/$case_name
  [[ $present == yes ]] || mv "$archive" "$archive.away"
  local env_args=(env -u DISPLAY -u WAYLAND_DISPLAY -u OMBRELIN_MODEL_URL OMBRELIN_RUN_APP="$work/app"
    STANDIN_OUT="$out" STANDIN_STATUS="$status")
  [[ -n $display ]] && env_args+=(DISPLAY="$display")
  [[ -n $caller_url ]] && env_args+=(OMBRELIN_MODEL_URL="$caller_url")
  local rc=0
  "${env_args[@]}" "$top/scripts/run" --first-argument >"$out.stdout" 2>"$out.stderr" </dev/null || rc=$?
  [[ $present == yes ]] || mv "$archive.away" "$archive"
  # Whatever the script started ended with it.
  local pid name
  while read -r pid name; do
    if [[ -d /proc/$pid ]] && [[ $(cat "/proc/$pid/comm" 2>/dev/null) == "$name" ]]; then
      fail "$name ($pid) is left running"
    fi
  done <"$out.started" 2>/dev/null || true

  [[ $rc == "$status" ]] || fail "scripts/run ended with $rc, the application with $status"
  [[ -f $out.env ]] || { fail "the application did not start: $(cat "$out.stderr")"; return; }
  [[ $(cat "$out.args") == --first-argument ]] || fail "the application's arguments: $(cat "$out.args")"
  for name in XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME; do
    [[ $(value "$out.env" "$name") == "${!name}" ]] || fail "$name is $(value "$out.env" "$name"), not ${!name}"
  done
  local url
  url=$(value "$out.env" OMBRELIN_MODEL_URL)
  if [[ -n $caller_url ]]; then
    [[ $url == "$caller_url" ]] || fail "the caller's address became $url"
  elif [[ $present == yes ]]; then
    [[ $url =~ ^http://127\.0\.0\.1:[0-9]+/OmbrelinNatural-2\.zip$ ]] || fail "the download address is '$url'"
    cmp -s "$out.download" "$archive" || fail "the address does not serve the build's archive"
  else
    grep -q '^OMBRELIN_MODEL_URL=' "$out.env" && fail "an address without an archive to serve"
    grep -q 'OmbrelinNatural-2.zip is missing' "$out.stderr" || fail "no word of the missing archive"
  fi
}

# On a desktop: the application runs there, with the caller's address, or
# with none when the build packed no archive.
run_case desktop-own-address :97 https://models.example/OmbrelinNatural-2.zip yes 0
run_case desktop-no-archive :97 "" no 3

# Without a display: a private X server and a private PipeWire session.
run_case headless "" "" yes 0
out=$work/headless
if [[ -f $out.env ]]; then
  runtime=$(value "$out.env" XDG_RUNTIME_DIR)
  session=$(dirname "$runtime")
  [[ $runtime != "$XDG_RUNTIME_DIR" && -n $(value "$out.env" DBUS_SESSION_BUS_ADDRESS) ]] ||
    fail "the application is not in the private session"
  display=$(value "$out.env" DISPLAY)
  [[ $display == :* ]] || fail "no private display"
  grep -q ' Xvfb$' "$out.started" && grep -q ' python3$' "$out.started" ||
    fail "not the expected helpers: $(cat "$out.started")"
  for daemon in pipewire wireplumber; do
    [[ $(value "$out.$daemon" XDG_CONFIG_HOME) == "$session/config" &&
      $(value "$out.$daemon" XDG_STATE_HOME) == "$session/state" ]] ||
      fail "$daemon does not keep its folders in the session: $(cat "$out.$daemon" 2>/dev/null)"
  done
  [[ ! -e $session ]] || fail "the private session's folder $session is left behind"
fi

if ((failures)); then exit 1; fi
echo "scripts/run: all cases passed"
