#!/usr/bin/env bash
# Installs a .deb in a throwaway copy of the machine, runs the installed
# program on a game file, reads its manual page, removes the package and
# checks that none of FILES is left. The copy is an overlay of / whose
# changes go to memory in a mount namespace of its own: they vanish with it,
# so that the machine's own packages, a quillorn among them, its dpkg log
# and its caches stay as they were. Needs root.
#
# Usage: installed.sh DEB MOUNT_POINT FILES...   (FILES as dpkg-deb -c names)
set -euo pipefail
case ${1-} in
-h | --help)
  sed -n 's/^# Usage: /Usage: /p' "$0"
  exit 0
  ;;
esac

fail() {
  echo "installed: $*" >&2
  exit 1
}

# The checks, in the copy, where /tmp/quillorn.deb is the package.
inside() {
  dpkg -i /tmp/quillorn.deb
  # A game file of the right size, all zeros, is enough for a round trip.
  local game=/tmp/installed-run out footer path
  mkdir "$game"
  truncate -s 580391 "$game/doom.exe"
  cp "$game/doom.exe" "$game/original.exe"
  out=$(cd "$game" && /usr/bin/quillorn -rt table && /usr/bin/quillorn -pt table)
  echo "$out"
  [ "$out" = "Frame table retrieved from DOOM.EXE and written to TABLE.FRT
Frame table patched to DOOM.EXE from TABLE.FRT" ] ||
    fail "the installed program printed: $out"
  cmp "$game/doom.exe" "$game/original.exe"
  footer=$(MANWIDTH=80 man quillorn 2>/dev/null | tail -n 1)
  echo "man quillorn: $footer"
  [[ $footer == "Quillorn 1.0 "*" Quillorn 1.0" ]] ||
    fail "the manual page's footer is: $footer"
  dpkg --purge quillorn
  dpkg -s quillorn >/dev/null 2>&1 && fail "quillorn is still installed"
  for path in "$@"; do
    [ ! -e "${path#.}" ] || fail "${path#.} is left after the package is removed"
  done
  [ ! -e /usr/share/doc/quillorn ] ||
    fail "/usr/share/doc/quillorn is left after the package is removed"
}

case ${1-} in
--inside)
  shift
  inside "$@"
  exit 0
  ;;
--namespace)
  # In the new mount namespace: nothing mounted here reaches the machine's.
  shift
  deb=$1 mnt=$2
  shift 2
  mount -t tmpfs quillorn-ci "$mnt"
  mkdir "$mnt/upper" "$mnt/work" "$mnt/root"
  mount -t overlay quillorn-ci \
    -o "lowerdir=/,upperdir=$mnt/upper,workdir=$mnt/work" "$mnt/root"
  for fs in dev proc sys; do
    mount --rbind "/$fs" "$mnt/root/$fs"
  done
  cp "$deb" "$mnt/root/tmp/quillorn.deb"
  cp "$0" "$mnt/root/tmp/installed.sh"
  exec chroot "$mnt/root" /bin/bash /tmp/installed.sh --inside "$@"
  ;;
esac

[ $# -ge 2 ] || fail "usage: installed.sh DEB MOUNT_POINT FILES..."
deb=$(realpath "$1") mnt=$2
shift 2
mkdir -p "$mnt"
mnt=$(realpath "$mnt")
status=0
unshare --mount --propagation private \
  bash "$(realpath "$0")" --namespace "$deb" "$mnt" "$@" || status=$?
rmdir "$mnt"
exit "$status"
