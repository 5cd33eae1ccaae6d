#!/usr/bin/env bash
# The two Debian packages of a release build: made with CPack, checked by lintian, then installed
# with apt into a minimal Debian root of their own, tried, and purged without a trace.
# The root is made once with debootstrap and kept in the build tree; later runs reuse it.
# usage: package_test.sh BUILD_DIR   (as root; exit 77, skipped, when not root, when no private
# mount namespace can be made (a plain chroot), or when the root is still to be made and Debian's
# mirror is out of reach)
set -euo pipefail
build=$(realpath "$1")
mirror=http://deb.debian.org/debian
suite=bookworm
root=$build/packaging/$suite-root
log=$build/packaging/package-test.log
mkdir -p "$build/packaging"
: >"$log"

fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in cpack lintian debootstrap unshare chroot dpkg-deb desktop-file-validate man; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: the scratch root needs root (chroot and mounts)" >&2
  exit 77
fi
# The scratch root runs in a private mount namespace. Where none can be made (inside a plain
# chroot / is not a mount point, so unshare cannot make it private), the test cannot run here.
if ! refused=$(unshare --mount --pid --fork true 2>&1); then
  echo "SKIP: the scratch root cannot be isolated here (${refused%%$'\n'*}); run the test outside a chroot" >&2
  exit 77
fi

# ---- Make the packages from this build ----------------------------------------------------
rm -f "$build"/packages/*.deb
(cd "$build" && cpack -G DEB) >>"$log" 2>&1 || fail "cpack failed, see $log"
bootstrap_deb=$(echo "$build"/packages/quilvane-bootstrap_*_amd64.deb)
publish_deb=$(echo "$build"/packages/quilvane-publish_*_amd64.deb)
[ -f "$bootstrap_deb" ] && [ -f "$publish_deb" ] || fail "cpack made $(ls "$build/packages")"

# ---- Check them from outside --------------------------------------------------------------
# Errors and warnings fail; the remaining informational tags are known and explained.
lintian --fail-on error,warning --suppress-tags hardening-no-fortify-functions,spelling-error-in-binary \
  -I "$bootstrap_deb" "$publish_deb" >"$build/packaging/lintian.txt" 2>>"$log" ||
  fail "lintian: $(cat "$build/packaging/lintian.txt")"
[ ! -s "$build/packaging/lintian.txt" ] || fail "lintian: $(cat "$build/packaging/lintian.txt")"

depends=$(dpkg-deb -f "$bootstrap_deb" Depends)
for package in libcurl4 libsodium23 libssl3 zlib1g libsimdjson14 zenity; do
  [[ ", $depends," == *", $package"[\ ,]* ]] || fail "quilvane-bootstrap does not depend on $package: $depends"
done

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$bootstrap_deb" "$unpacked"
dpkg-deb -x "$publish_deb" "$unpacked"
desktop-file-validate "$unpacked/usr/share/applications/quilvane.desktop" || fail "desktop entry"
for page in quilvane-bootstrap quilvane-publish; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$unpacked/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "manual page $page: $warnings"
done
for program in quilvane-bootstrap quilvane-publish; do
  file "$unpacked/usr/bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
done

# ---- The scratch root ---------------------------------------------------------------------
if [ ! -e "$root/.ready" ]; then
  curl -sfI --max-time 20 "$mirror/dists/$suite/Release" >/dev/null || {
    echo "SKIP: $mirror is out of reach, no scratch root can be made" >&2
    exit 77
  }
  rm -rf "$root" "$root.partial"
  echo "making the scratch root in $root (once)" >&2
  debootstrap --variant=minbase "$suite" "$root.partial" "$mirror" >>"$log" 2>&1 ||
    fail "debootstrap failed, see $log"
  cat >"$root.partial/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb http://deb.debian.org/debian-security $suite-security main
EOF
  mv "$root.partial" "$root"
  touch "$root/.fresh"
  touch "$root/.ready"
fi

# in_root COMMAND...: runs in the scratch root, with its own /proc and the host's /dev in a
# private mount namespace that vanishes with the command; with offline=1, without any network.
in_root() {
  unshare --mount --pid --fork ${offline:+--net} sh -c '
    root=$1; shift
    mount --rbind /dev "$root/dev" && mount -t proc proc "$root/proc" &&
      exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"' sh "$root" "$@"
}

if [ -e "$root/.fresh" ]; then
  in_root apt-get update -qq >>"$log" 2>&1 || fail "apt-get update in the scratch root, see $log"
  rm "$root/.fresh"
fi
in_root sh -c 'find / -xdev -path /proc -prune -o -print | sort' >"$build/packaging/before.txt"

mkdir -p "$root/tmp/debs"
cp "$bootstrap_deb" "$publish_deb" "$root/tmp/debs/"
in_root sh -c 'apt-get install -y -q --no-install-recommends /tmp/debs/*.deb' >>"$log" 2>&1 ||
  fail "apt-get install of both packages failed, see $log"
rm -rf "$root/tmp/debs"

# ---- Installed: every library found, both programs answer ----------------------------------
for program in quilvane-bootstrap quilvane-publish; do
  missing=$(in_root ldd "/usr/bin/$program" | grep 'not found' || true)
  [ -z "$missing" ] || fail "$program lacks libraries: $missing"
done
for path in /usr/share/applications/quilvane.desktop /usr/share/icons/hicolor/scalable/apps/quilvane.svg \
  /usr/share/icons/hicolor/48x48/apps/quilvane.png \
  /usr/share/man/man1/quilvane-bootstrap.1.gz /usr/share/doc/quilvane-bootstrap/copyright; do
  [ -f "$root$path" ] || fail "$path is not installed"
done

help=$(in_root quilvane-publish --help) || fail "quilvane-publish --help failed"
[[ "$help" == "usage: quilvane-publish "* ]] || fail "quilvane-publish --help said: $help"

# The bootstrap with no network at all: it must get as far as the update and report in French.
status=0
said=$(offline=1 in_root sh -c 'mkdir -p /tmp/player && HOME=/tmp/player exec quilvane-bootstrap --check-window' 2>&1) ||
  status=$?
echo "quilvane-bootstrap --check-window offline ended with $status: $said" >>"$log"
[ "$status" = 1 ] || fail "quilvane-bootstrap ended with $status: $said"
[[ "$said" == "Aucun lanceur vérifié disponible: "* ]] || fail "quilvane-bootstrap said: $said"
in_root rm -rf /tmp/player

# ---- Purged: nothing of either package is left ---------------------------------------------
in_root dpkg -L quilvane-bootstrap quilvane-publish | sort -u >"$build/packaging/owned.txt"
in_root apt-get purge -y -q quilvane-bootstrap quilvane-publish >>"$log" 2>&1 || fail "apt-get purge failed, see $log"
for package in quilvane-bootstrap quilvane-publish; do
  state=$(in_root dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
  [ -z "$state" ] || [ "$state" = "un " ] || fail "$package is still known to dpkg as '$state'"
done
while read -r path; do
  if [ -e "$root$path" ] && [ ! -d "$root$path" ]; then fail "purge left $path"; fi
done <"$build/packaging/owned.txt"
in_root sh -c 'find / -xdev -path /proc -prune -o -print | sort' >"$build/packaging/after.txt"
left=$(comm -13 "$build/packaging/before.txt" "$build/packaging/after.txt" | grep -i quilvane || true)
[ -z "$left" ] || fail "purge left: $left"
echo "packages: ok ($(basename "$bootstrap_deb"), $(basename "$publish_deb"))"
