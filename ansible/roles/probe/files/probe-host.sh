#!/bin/sh
# One run of resolver-probe on this host, for the fleet's probe action
# (plugins/action/probe.py of the collection), which hands this script to sh
# with its settings set first, as shell variables:
#
#   mark      a word, fresh for each run, that frames what counts below
#   timeout   seconds the probe may run
#   host, service
#             what the probe asks about
#   binary    (when set) the programs, a file that the connection has
#             already put on the host; otherwise they come on standard input
#   packed    (when set) the programs come as the release tarball as it is,
#             which holds them in its folder PACKED; gzip and tar unpack it
#   gzipped   (when set) the probe comes alone as a gzip stream, on
#             standard input
#   probe_size
#             (when set, and not packed) the probe's size in bytes: the
#             programs are then the probe's binary followed by its
#             companion's; otherwise the probe's alone
#   companion_timeout
#             (when set) the companion, resolver-probe-metrics, runs after
#             the probe, for at most COMPANION_TIMEOUT seconds
#   looked_at (when set, with companion_timeout) the probe is not run: this
#             is the report it wrote in the run before, whose cause the
#             companion names
#
# The script finds a folder where a program may run (the temporary folder,
# or the home when that is mounted noexec), puts the programs there, runs
# the probe as
#
#   timeout TIMEOUT stdbuf -oL ./resolver-probe HOST SERVICE
#
# then the companion, which asks the installed time clients for their
# sources and the resolver for their names (an empty watch file: the
# clients' own names), each probe of it within TIMEOUT and the whole within
# COMPANION_TIMEOUT, and removes the folder again, also when the connection
# drops (hang-up, or a broken pipe on the next write). Whatever a login
# shell prints around it, what counts on standard output is framed by MARK:
#
#   MARK begin             then the report, byte for byte, as it is written
#   MARK end STATUS        after a newline of its own; STATUS is timeout's
#                          exit status, then what the probe and timeout
#                          wrote on standard error
#   MARK clients           with the companion only: its metrics of the time
#                          clients, then
#   MARK clients-end STATUS
#                          after a newline of its own, with timeout's exit
#                          status, then the first lines the companion wrote
#                          on standard error
#   MARK cause             with the companion only, where the report has an
#                          error line or the probe did not end well: the
#                          cause the companion names (its metrics of it), then
#   MARK cause-end STATUS  as clients-end
#   MARK done
#
# or, when the probe could not be run at all, the single line
#
#   MARK failed WHY
#
# With looked_at, only the cause and done.

# This script's own exit statuses, apart from the probe's (0), timeout(1)'s
# (124 to 127), a signal's (128 + N) and ssh's (255). When the probe ran,
# the script ends with timeout's status.
no_folder=90
no_binary=91

: "${mark:?}" "${timeout:?}" "${host?}" "${service?}"
binary=${binary-}
packed=${packed-}
gzipped=${gzipped-}
probe_size=${probe_size-}
companion_timeout=${companion_timeout-}
looked_at=${looked_at-}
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

# The probe alone on standard input goes over the test program, whose
# mode it keeps; the two programs go to ./programs, split below.
into=resolver-probe
[ -z "$probe_size" ] || into=programs
if [ -n "$binary" ]; then
  error=$(mv -f "$binary" "$folder/programs" 2>&1) ||
    failed "$no_binary" "the probe could not be put in $folder: ${error:-its step said nothing}"
elif [ -n "$gzipped" ]; then
  error=$(gzip -dc 2>&1 >"$folder/$into") ||
    failed "$no_binary" "the probe could not be put in $folder: ${error:-its step said nothing}"
elif [ -z "$packed" ]; then
  error=$(cat 2>&1 >"$folder/$into") ||
    failed "$no_binary" "the probe could not be put in $folder: ${error:-its step said nothing}"
fi
cd "$folder" || failed "$no_folder" "$folder cannot be entered"
# The tarball's programs alone come out, and run where they are.
if [ -n "$packed" ]; then
  set -- "$packed/resolver-probe"
  [ -z "$companion_timeout" ] || set -- "$@" "$packed/resolver-probe-metrics"
  error=$( { if [ -n "$binary" ]; then gzip -dc programs; else gzip -dc; fi | tar -xf - "$@"; } 2>&1 >/dev/null) ||
    failed "$no_binary" "the probe could not be put in $folder: $(printf '%s' "${error:-its step said nothing}" | tail -n 1)"
  cd "$packed" || failed "$no_folder" "$folder/$packed cannot be entered"
# The two programs split at the probe's size: dd reads a regular file in
# whole blocks, and tail -c counts bytes from the start with +.
elif [ -n "$probe_size" ]; then
  error=$( { tail -c +"$((probe_size + 1))" programs >resolver-probe-metrics &&
    dd if=programs of=resolver-probe bs="$probe_size" count=1 && rm -f programs; } 2>&1 >/dev/null) ||
    failed "$no_binary" "the probe could not be put in $folder: $(printf '%s' "${error:-its step said nothing}" | tail -n 1)"
elif [ -n "$binary" ]; then
  mv -f programs resolver-probe
fi
# Runnable by their owner, whatever the umask left of their modes; the
# probe from standard input took the test program's.
set --
[ -z "$binary$packed$probe_size" ] || set -- resolver-probe
[ ! -f resolver-probe-metrics ] || set -- "$@" resolver-probe-metrics
[ "$#" -eq 0 ] || chmod 700 "$@"

# The companion's look below the resolver at the report in ./report.
look() {
  printf '%s cause\n' "$mark"
  timeout "$companion_timeout" ./resolver-probe-metrics -o --report report -s "$service" -t "$timeout" "$host" \
    >cause 2>cause-stderr
  status_of_cause=$?
  grep -e '^resolver_probe_cause_info' -e '^resolver_probe_nameserver_state_info' cause
  printf '\n%s cause-end %s\n' "$mark" "$status_of_cause"
  [ ! -s cause-stderr ] || head -n 20 cause-stderr
}

if [ -n "$looked_at" ]; then
  printf '%s' "$looked_at" >report
  look
  printf '%s done\n' "$mark"
  exit 0
fi

printf '%s begin\n' "$mark"
# The report goes out as it is written; with the companion here, into
# ./report too, for its look.
if [ -n "$companion_timeout" ]; then
  { timeout "$timeout" stdbuf -oL ./resolver-probe "$host" "$service" 2>stderr; echo $? >status; } | tee report
  status=$(cat status)
else
  timeout "$timeout" stdbuf -oL ./resolver-probe "$host" "$service" 2>stderr
  status=$?
fi
printf '\n%s end %s\n' "$mark" "$status"
[ ! -s stderr ] || cat stderr
if [ -n "$companion_timeout" ]; then
  : >watch
  printf '%s clients\n' "$mark"
  timeout "$companion_timeout" ./resolver-probe-metrics -o -p ./resolver-probe -w ./watch -t "$timeout" \
    >clients 2>clients-stderr
  status_of_clients=$?
  grep '^resolver_probe_time_' clients
  printf '\n%s clients-end %s\n' "$mark" "$status_of_clients"
  [ ! -s clients-stderr ] || head -n 20 clients-stderr
  # Read by sh itself: a healthy host starts no process for it.
  failed=
  [ "$status" = 0 ] || failed=1
  while [ -z "$failed" ] && IFS= read -r line; do
    case $line in "getaddrinfo error: "*) failed=1 ;; esac
  done <report
  [ -z "$failed" ] || look
fi
printf '%s done\n' "$mark"
exit "$status"
