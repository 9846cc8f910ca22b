#!/bin/sh
# One run of resolver-probe on this host, for the fleet's probe action
# (plugins/action/probe.py of the collection), which hands this script to sh
# with its settings set first, as shell variables:
#
#   mark      a word, fresh for each run, that frames what counts below
#   timeout   seconds the probe may run
#   host, service
#             what the probe asks about
#   binary    (when set) the probe's binary, a file that the connection has
#             already put on the host; otherwise it comes on standard input
#
# The script finds a folder where a program may run (the temporary folder,
# or the home when that is mounted noexec), puts the binary there, runs it as
#
#   timeout TIMEOUT stdbuf -oL ./resolver-probe HOST SERVICE
#
# and removes the folder again, also when the connection drops (hang-up, or
# a broken pipe on the next write). Whatever a login shell prints around it,
# what counts on standard output is framed by MARK:
#
#   MARK begin             then the report, byte for byte, as it is written
#   MARK end STATUS        after a newline of its own; STATUS is timeout's
#                          exit status, then what the probe and timeout
#                          wrote on standard error
#   MARK done
#
# or, when the probe could not be run at all, the single line
#
#   MARK failed WHY

# This script's own exit statuses, apart from the probe's (0), timeout(1)'s
# (124 to 127), a signal's (128 + N) and ssh's (255). When the probe ran,
# the script ends with timeout's status.
no_folder=90
no_binary=91

: "${mark:?}" "${timeout:?}" "${host?}" "${service?}"
binary=${binary-}
folder=

failed() {
  status=$1
  shift
  # The binary not yet read from standard input is read to its end, so that
  # the controller, still writing it, hears why rather than a broken pipe.
  [ -n "$binary" ] || cat >/dev/null 2>&1
  printf '%s failed %s\n' "$mark" "$*"
  exit "$status"
}

trap '[ -z "$folder" ] || rm -rf "$folder"; [ -z "$binary" ] || rm -f "$binary"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 141' PIPE
trap 'exit 143' TERM

# A folder of our own where the binary can be run: not every /tmp lets it.
why=
for base in "${TMPDIR:-/tmp}" "$HOME"; do
  if ! made=$(mktemp -d "$base/resolver-probe-XXXXXX" 2>&1); then
    why="$why${why:+; }$made"
    continue
  fi
  folder=$made
  # A full file system lets a folder be made, but not a file written in
  # it; cat, unlike sh's printf, says so in the write's own words.
  if ! error=$(printf '#!/bin/sh\n' | cat 2>&1 >"$folder/resolver-probe"); then
    why="$why${why:+; }$base: ${error:-the test program could not be written}"
  elif chmod 700 "$folder/resolver-probe" && "$folder/resolver-probe" 2>/dev/null; then
    break
  else
    why="$why${why:+; }$base does not let programs run there (mounted noexec?)"
  fi
  rm -rf "$folder"
  folder=
done
[ -n "$folder" ] || failed "$no_folder" "no folder to run the probe in: $why"

if [ -n "$binary" ]; then
  error=$(mv -f "$binary" "$folder/resolver-probe" 2>&1) ||
    failed "$no_binary" "the probe could not be put in $folder: $error"
else
  error=$(cat 2>&1 >"$folder/resolver-probe") ||
    failed "$no_binary" "the probe could not be put in $folder: $error"
fi
chmod 700 "$folder/resolver-probe"
cd "$folder" || failed "$no_folder" "$folder cannot be entered"

printf '%s begin\n' "$mark"
timeout "$timeout" stdbuf -oL ./resolver-probe "$host" "$service" 2>stderr
status=$?
printf '\n%s end %s\n' "$mark" "$status"
cat stderr
printf '%s done\n' "$mark"
exit "$status"
