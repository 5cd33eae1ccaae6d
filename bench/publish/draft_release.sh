#!/usr/bin/env bash
# What a team's release costs beside a one-person one: `release system` of the same DIR into a
# fresh repository, live (--keys) against drafted (--draft, then sign, then promote), alternated,
# ROUNDS times each; prints each time and the medians. The DIR is made once when absent: SIZE_MB
# of files, half text that compresses and half random bytes that does not.
#   bench/publish/draft_release.sh BIN_DIR WORK_DIR [SIZE_MB=1024] [ROUNDS=3]
set -euo pipefail
bin=$1 work=$2 size_mb=${3:-1024} rounds=${4:-3}
publish=$bin/quilvane-publish
mkdir -p "$work"
dir=$work/dir-$size_mb
if [ ! -d "$dir" ]; then
  python3 - "$dir" "$size_mb" <<'PY'
import os, random, sys
root, size = sys.argv[1], int(sys.argv[2]) << 20
random.seed(7)
os.makedirs(root)
for name in ("quilvane_client", "quilvane_server"):
    with open(os.path.join(root, name), "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(os.path.join(root, name), 0o755)
words = [("word%d" % i).encode() for i in range(5000)]
written, n = 0, 0
while written < size:
    n += 1
    sub = os.path.join(root, "d%02d" % (n % 50))
    os.makedirs(sub, exist_ok=True)
    length = random.randint(1 << 14, 1 << 19)
    if n % 2:
        data = b" ".join(random.choice(words) for _ in range(length // 6))[:length]
    else:
        data = os.urandom(length)
    with open(os.path.join(sub, "f%05d.bin" % n), "wb") as f:
        f.write(data)
    written += len(data)
PY
fi
keys=$work/keys
if [ ! -d "$keys" ]; then
  "$publish" keys new "$keys" >/dev/null
  now=$(date -u +%s)
  "$publish" root init --keys "$keys" --issued "$(date -u -d "@$((now - 60))" +%Y-%m-%dT%H:%M:%SZ)" \
    --expires "$(date -u -d "@$((now - 60 + 365 * 86400))" +%Y-%m-%dT%H:%M:%SZ)" --out "$work/root.json"
fi
rev=0123456789abcdef0123456789abcdef01234567
common=(--platform linux-x64 --channel stable --version 1.0.0 --requires launcherApi=1 --provides contentApi=3
  --provides networkProtocol=qv-net.7 --provides mapFormat=QVMAP02,QVMAP03)
for s in quilvane-client quilvane-engine quilvane-game-server quilvane-maps; do common+=(--source "$s=$rev"); done
seconds() { python3 -c 'import time; print(time.monotonic())'; }
live=() drafted=()
for round in $(seq "$rounds"); do
  rm -rf "$work/repo"
  "$publish" repo init "$work/repo" --root "$work/root.json" >/dev/null
  t0=$(seconds)
  "$publish" release system "$dir" "${common[@]}" --repo "$work/repo" --keys "$keys" >/dev/null
  t1=$(seconds)
  live+=("$(python3 -c "print(f'{$t1 - $t0:.2f}')")")
  rm -rf "$work/repo" "$work/release.draft"
  "$publish" repo init "$work/repo" --root "$work/root.json" >/dev/null
  t0=$(seconds)
  "$publish" release system "$dir" "${common[@]}" --repo "$work/repo" --draft "$work/release.draft" >/dev/null
  "$publish" sign "$work/release.draft" --key "$keys/system.key" --yes >/dev/null
  "$publish" promote "$work/release.draft" --repo "$work/repo" >/dev/null
  t1=$(seconds)
  drafted+=("$(python3 -c "print(f'{$t1 - $t0:.2f}')")")
  echo "round $round: live ${live[-1]} s, draft+sign+promote ${drafted[-1]} s"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "median: live $(median "${live[@]}") s, draft+sign+promote $(median "${drafted[@]}") s"
