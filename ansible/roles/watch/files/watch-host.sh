#!/bin/sh
# The watch's host side, for the collection's watch action
# (plugins/action/watch.py), which hands this script to sh as root with its
# settings set first, as shell variables:
#
#   mark       a word, fresh for each run, that frames what counts below
#   step       look: say what the host has, as the lines below;
#              apply: carry out plan, a line a step, then say "MARK applied"
#   texts      (look) the files whose contents count, separated by spaces
#   sums       (look) the files whose SHA-256 counts
#   textfiles  (look) node_exporter's textfile directory, where the
#              service's own (a drop-in may move it) is not known
#   plan       (apply) steps, each "VERB ARGUMENTS"; the files that "put" and
#              "take" take follow this script on standard input, in order
#   dpkg_wait  (apply) seconds to wait for a dpkg that another holds
#
# What look says, each line after MARK:
#   machine NAME | bits N | dpkg ARCHITECTURE | systemd
#   package NAME STATUS VERSION      (with dpkg: dpkg-query's, or nothing)
#   md5sums NAME HASH                (the SHA-256 of dpkg's md5sums of NAME)
#   service STATE                    (with systemd: failed, or another)
#   timer ENABLED ACTIVE             (with systemd: is-enabled's and
#                                    is-active's words, "unknown" for none)
#   directory PATH                   the textfile directory the companion writes
#   textfiles                        (when that directory is there)
#   text PATH, then the file in base64, then "MARK end"   (for each present;
#                                    "text journal" for a failed service)
#   sum PATH HASH                    (for each present)
# What apply says, each line after MARK: "changing" before the first step
# that changes the host, then "applied" at its end.
# On a failure, "MARK failed WHY", WHY in base64, and status 1.
#
# The work goes on to its end, and the temporary folder goes, when the
# controller is gone: a lost connection (HUP, PIPE) is ignored.

: "${mark:?}" "${step:?}"
work=
trap '[ -z "$work" ] || rm -rf "$work"' EXIT
trap '' HUP PIPE
trap 'exit 1' INT TERM

say() {
  printf '%s %s\n' "$mark" "$*"
}

failed() {
  # The packages not yet read from standard input (fd 3 while the plan is
  # read) are read to their end, so that the controller, still writing
  # them, hears why rather than a broken pipe.
  if { true <&3; } 2>/dev/null; then cat <&3; else cat; fi >/dev/null 2>&1
  say failed "$(printf '%s' "$*" | base64 | tr -d '\n')"
  exit 1
}

say_text() { # NAME: standard input, as "text NAME"
  say text "$1"
  base64 || failed "$1 cannot be read"
  say end
}

# The journal of the service's last run alone: the companion's own lines,
# or systemd's where it wrote none (it did not start, say).
last_run_journal() {
  invocation=$(systemctl show -p InvocationID --value resolver-probe-metrics.service 2>/dev/null)
  [ -n "$invocation" ] || return 0
  own=$(journalctl -o cat --no-pager "_SYSTEMD_INVOCATION_ID=$invocation" 2>&1)
  if [ -n "$own" ]; then
    printf '%s\n' "$own"
  else
    journalctl -o cat --no-pager "INVOCATION_ID=$invocation" 2>&1
  fi
}

look() {
  say machine "$(uname -m)"
  say bits "$(getconf LONG_BIT 2>/dev/null)"
  if command -v dpkg >/dev/null 2>&1; then
    say dpkg "$(dpkg --print-architecture)"
    for package in resolver-probe resolver-probe-metrics; do
      say package "$package" "$(dpkg-query -W -f '${db:Status-Status} ${Version}' "$package" 2>/dev/null)"
      # (not "sums", a setting of this step)
      held=/var/lib/dpkg/info/$package.md5sums
      [ ! -f "$held" ] || say md5sums "$package" "$(sha256sum <"$held" | cut -d ' ' -f 1)"
    done
  fi
  : "${textfiles:?}"
  if [ -d /run/systemd/system ]; then
    say systemd
    service=resolver-probe-metrics.service
    state=$(systemctl is-failed "$service" 2>/dev/null)
    say service "${state:-unknown}"
    [ "$state" != failed ] || last_run_journal | say_text journal
    timer=resolver-probe-metrics.timer
    enabled=$(systemctl is-enabled "$timer" 2>/dev/null)
    active=$(systemctl is-active "$timer" 2>/dev/null)
    say timer "${enabled:-unknown}" "${active:-unknown}"
    # The directory the service is told to write, which the manual's
    # drop-in moves.
    told=$(systemctl show -p Environment --value "$service" 2>/dev/null | tr ' ' '\n' |
      sed -n 's/^RESOLVER_PROBE_METRICS_DIRECTORY=//p' | tail -n 1)
    textfiles=${told:-$textfiles}
  fi
  say directory "$textfiles"
  [ ! -d "$textfiles" ] || say textfiles
  for path in ${texts-}; do
    [ -f "$path" ] || continue
    # shellcheck disable=SC2094 # the path is only a word of what is said
    say_text "$path" <"$path"
  done
  for path in ${sums-}; do
    [ -f "$path" ] || continue
    say sum "$path" "$(sha256sum <"$path" | cut -d ' ' -f 1)"
  done
}

# dpkg ARGUMENTS, waiting while another dpkg (or apt) holds its lock, as
# apt-get does, for dpkg_wait seconds at most; then it fails naming the
# holder.
dpkg_when_free() {
  waited=0
  until said=$(DEBIAN_FRONTEND=noninteractive dpkg "$@" 2>&1); do
    case $said in
    *"dpkg frontend lock"* | *"dpkg status database is locked"*) ;;
    *)
      printf '%s\n' "$said" >&2
      return 1
      ;;
    esac
    if [ "$waited" -ge "${dpkg_wait:?}" ]; then
      holder=$(printf '%s\n' "$said" | sed -n 's/.*locked by another process with pid \([0-9]*\).*/\1/p' | head -n 1)
      [ -z "$holder" ] || holder="; process $holder holds it: $(tr '\0' ' ' <"/proc/$holder/cmdline" 2>/dev/null)"
      printf 'dpkg was busy for %s s%s: %s\n' "$waited" "$holder" "$said" >&2
      return 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
}

# One step of the plan; its error text is the command's own.
carry_out() {
  verb=$1
  shift
  case $verb in
  put) # PATH MODE SIZE: the next SIZE bytes of standard input
    mkdir -p "$(dirname "$1")" && head -c "$3" <&3 >"$1.resolver-probe-new" &&
      chmod "$2" "$1.resolver-probe-new" && mv -f "$1.resolver-probe-new" "$1"
    ;;
  take) # SIZE NAME: the next SIZE bytes, kept as NAME in the work folder
    head -c "$1" <&3 >"$work/$2"
    ;;
  options) # COMPANION WORD...: COMPANION (a path, or a taken package or binary)
    # takes the options, each WORD in base64, or says why not
    companion=$1
    shift
    count=$#
    for word; do
      set -- "$@" "$(printf '%s' "$word" | base64 -d)"
    done
    shift "$count"
    case $companion in
    *.deb)
      dpkg-deb --fsys-tarfile "$work/$companion" | tar -xOf - ./usr/bin/resolver-probe-metrics >"$work/checker" &&
        chmod 755 "$work/checker" && companion=$work/checker || return 1
      ;;
    /*) ;;
    *) chmod 755 "$work/$companion" && companion=$work/$companion ;;
    esac
    # --version after the options: they are read, and nothing is run.
    "$companion" "$@" --version >/dev/null
    ;;
  install) # NAME...: taken packages
    for name; do
      set -- "$@" "$work/$name"
      shift
    done
    dpkg_when_free --force-confold -i "$@"
    ;;
  purge)
    dpkg_when_free --purge resolver-probe-metrics resolver-probe
    ;;
  remove) # PATH...
    rm -f "$@"
    ;;
  remove-folder) # a folder, when nothing else is left in it
    [ ! -d "$1" ] || [ -n "$(ls -A "$1")" ] || rmdir "$1"
    ;;
  systemctl) # ARGUMENTS
    systemctl "$@"
    ;;
  run-service) # the service, once; its failure in the companion's own words
    systemctl start resolver-probe-metrics.service 2>/dev/null || {
      echo "resolver-probe-metrics.service failed:" >&2
      last_run_journal >&2
      return 1
    }
    ;;
  forget-failure) # UNIT: a failed unit's state cleared, when it is loaded and failed
    ! systemctl is-failed --quiet "$1" || systemctl reset-failed "$1"
    ;;
  run-cron) # the cron line's command, once
    command=$(sed -n 's/^[^#][^ ]* [^ ]* [^ ]* [^ ]* [^ ]* root //p' /etc/cron.d/resolver-probe-metrics) &&
      sh -c "$command"
    ;;
  *)
    echo "no step $verb" >&2
    return 1
    ;;
  esac
}

apply() {
  work=$(mktemp -d) || failed "no temporary folder: $work"
  exec 3<&0
  # A step's words are the plan's, made by the action: none is a pattern.
  set -f
  changing=
  while read -r line; do
    [ -n "$line" ] || continue
    case $line in
    take\ * | options\ *) ;;
    *) [ -n "$changing" ] || { say changing; changing=yes; } ;;
    esac
    # shellcheck disable=SC2086 # the plan's words
    error=$(carry_out $line 2>&1 >/dev/null) && continue
    case $line in
    options\ *) failed "the companion refuses the options, before anything changed: $error" ;;
    run-service) failed "$error" ;;
    *) failed "$line: $error" ;;
    esac
  done <<EOF
${plan:?}
EOF
  say applied
}

case $step in
look) look ;;
apply) apply ;;
*) failed "no step $step" ;;
esac
