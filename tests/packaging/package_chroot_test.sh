#!/usr/bin/env bash
# The package test run inside a plain chroot, whose / is not a mount point: it cannot isolate its
# scratch root there, and must skip (77) with one line saying why instead of failing.
# The chroot holds the host's /usr, /etc and /dev by bind mounts in a private mount namespace
# that vanishes with the test.
# usage: package_chroot_test.sh PACKAGE_TEST   (as root; exit 77 when not root or when no mount
# namespace can be made here)
set -euo pipefail
package_test=$(realpath "$1")

fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: a chroot needs root" >&2
  exit 77
fi
if ! refused=$(unshare --mount true 2>&1); then
  echo "SKIP: no mount namespace for the chroot here (${refused%%$'\n'*})" >&2
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jail=$work/root
mkdir -p "$jail/usr" "$jail/etc" "$jail/dev" "$jail/tmp/build"
for link in bin sbin lib lib64; do
  if [ -L "/$link" ]; then ln -s "$(readlink "/$link")" "$jail/$link"; fi
done
cp "$package_test" "$jail/tmp/package_test.sh"

status=0
said=$(unshare --mount sh -c '
  jail=$1
  mount --rbind /usr "$jail/usr" && mount --rbind /etc "$jail/etc" && mount --rbind /dev "$jail/dev" &&
    exec chroot "$jail" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
      bash /tmp/package_test.sh /tmp/build' sh "$jail" 2>&1) || status=$?

[ "$status" = 77 ] || fail "in a plain chroot the package test ended with $status: $said"
[ "$(printf '%s\n' "$said" | wc -l)" = 1 ] || fail "more than one line: $said"
[[ "$said" == "SKIP: the scratch root cannot be isolated here (unshare: "*")"* ]] || fail "it said: $said"
[ ! -e "$jail/tmp/build/packages" ] || fail "it made packages before skipping"
echo "in a plain chroot: $said"
