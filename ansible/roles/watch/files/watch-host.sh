#!/bin/sh
# The watch's host side, for the collection's watch action
# (plugins/action/watch.py), which hands this script to sh as root with its
# settings set first, as shell variables:
#
#   mark   a word, fresh for each run, that frames what counts below
#   step   look: say what the host has, as the lines below;
#          apply: carry out plan, a line a step, then say "MARK applied"
#   texts  (look) the files whose contents count, separated by spaces
#   sums   (look) the files whose SHA-256 counts
#   plan   (apply) steps, each "VERB ARGUMENTS"; the files that "put" and
#          "deb" take follow this script on standard input, in order
#
# What look says, each line after MARK:
#   machine NAME | bits N | dpkg ARCHITECTURE | systemd
#   package NAME STATUS VERSION      (with dpkg: dpkg-query's, or nothing)
#   text PATH, then the file in base64, then "MARK end"   (for each present)
#   sum PATH HASH                    (for each present)
# On a failure, "MARK failed WHY" and status 1.

: "${mark:?}" "${step:?}"
work=
trap '[ -z "$work" ] || rm -rf "$work"' EXIT

say() {
  printf '%s %s\n' "$mark" "$*"
}

failed() {
  say failed "$*"
  exit 1
}

look() {
  say machine "$(uname -m)"
  say bits "$(getconf LONG_BIT 2>/dev/null)"
  if command -v dpkg >/dev/null 2>&1; then
    say dpkg "$(dpkg --print-architecture)"
    for package in resolver-probe resolver-probe-metrics; do
      say package "$package" "$(dpkg-query -W -f '${db:Status-Status} ${Version}' "$package" 2>/dev/null)"
    done
  fi
  [ -d /run/systemd/system ] && say systemd
  for path in ${texts-}; do
    [ -f "$path" ] || continue
    say text "$path"
    base64 <"$path" || failed "$path cannot be read"
    say end
  done
  for path in ${sums-}; do
    [ -f "$path" ] || continue
    say sum "$path" "$(sha256sum <"$path" | cut -d ' ' -f 1)"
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
  deb) # SIZE NAME: a package for "install"
    head -c "$1" <&3 >"$work/$2"
    ;;
  install)
    DEBIAN_FRONTEND=noninteractive dpkg --force-confold -i "$work"/*.deb
    ;;
  purge)
    dpkg --purge resolver-probe-metrics resolver-probe
    ;;
  remove) # PATH...
    rm -f "$@"
    ;;
  remove-folder) # an emptied folder
    [ ! -d "$1" ] || rmdir "$1"
    ;;
  systemctl) # ARGUMENTS
    systemctl "$@"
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
  while read -r line; do
    [ -n "$line" ] || continue
    # shellcheck disable=SC2086 # a step's words are the plan's, made by the action
    error=$(carry_out $line 2>&1 >/dev/null) || failed "$line: $error"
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
