#!/usr/bin/env bash
# The README's commands on a Debian 12 root that holds nothing but apt, git
# and ca-certificates, so that no package this machine happens to have can
# hide one that the scripts forget to install.
#
# Makes the root with mmdebstrap (variant apt) from this machine's own apt
# sources, copies the repository's tracked files into it (as they are in the
# work tree, so uncommitted changes to them count; untracked files are left
# out, as a clone lacks them), then in the root:
#   1. runs scripts/demo.sh, the README's first command;
#   2. runs scripts/install-deps.sh full and configures the release preset
#      with DAZARAZ_REQUIRE_ALL, which fails when the gateway, the manual
#      pages or the Windows build would be left out, so a package missing
#      from the full list shows there too.
# The root is a temporary directory, unmounted and removed whatever happens.
#
#   DAZARAZ_FRESH_ROOT_FULL=0   stop after the demo (step 1 only)
#
# Needs root (mmdebstrap's root mode mounts /dev, /proc and /sys in the root)
# and mmdebstrap; exits 77 without them.
set -euo pipefail

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
suite=bookworm   # Debian 12, the release the README names

# The part that runs as mmdebstrap's customize hook, with the root mounted:
# fresh-root.sh --in-root ROOT. Its settings come from the outer run.
if [ "${1:-}" = --in-root ]; then
  root=$2
  work=$DAZARAZ_FRESH_ROOT_WORK
  mkdir "$root/root/dazaraz"
  tar -C "$root/root/dazaraz" -xf "$work/tree.tar"
  read -r -a pass_env <"$work/env"
  # in_root NAME COMMAND: runs COMMAND with sh in the copied tree with a
  # clean environment, as on a new machine; its output goes to NAME.log.
  in_root() {
    local name=$1 start=$SECONDS status=0
    chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${pass_env[@]}" \
      /bin/sh -c "cd /root/dazaraz && $2" >"$work/$name.log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
      echo "fresh-root: $name FAILED (status $status) after $((SECONDS - start)) s; its last lines:" >&2
      tail -n 40 "$work/$name.log" >&2
      exit 1
    fi
    echo "fresh-root: $name passed in $((SECONDS - start)) s" >&2
  }
  in_root demo scripts/demo.sh
  tail -n 2 "$work/demo.log" | sed 's/^/fresh-root:   /' >&2
  [ "${DAZARAZ_FRESH_ROOT_FULL:-1}" = 0 ] && exit 0
  in_root install-deps-full "scripts/install-deps.sh full"
  grep -h '^install-deps:' "$work/install-deps-full.log" | sed 's/^/fresh-root:   /' >&2 || true
  in_root require-all "cmake --preset release -DDAZARAZ_REQUIRE_ALL=ON"
  echo "fresh-root: the root holds $(du -sh --one-file-system "$root" | cut -f1)" >&2
  exit 0
fi

cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "fresh-root: skipped: making and entering the root needs root"; exit 77; }
command -v mmdebstrap >/dev/null || { echo "fresh-root: skipped: needs mmdebstrap (Debian package mmdebstrap)"; exit 77; }
unshare --mount true 2>/dev/null || { echo "fresh-root: skipped: this machine does not let root mount (no CAP_SYS_ADMIN)"; exit 77; }

# This machine's apt sources, as apt reads them. A source signed by a keyring
# that the root will not have (anything but debian-archive-keyring's) is left
# out: apt in the root could not check it.
sourcelist='' sourceparts=''
eval "$(apt-config shell sourcelist Dir::Etc::sourcelist/f sourceparts Dir::Etc::sourceparts/d)"
debian_keyrings=$(dpkg-query -L debian-archive-keyring 2>/dev/null || true)
sources=()
sourceparts=${sourceparts%/}
for f in "$sourcelist" "$sourceparts"/*.list "$sourceparts"/*.sources; do
  if [ ! -f "$f" ] || ! grep -qE '^[[:space:]]*(deb[[:space:]]|Types:)' "$f"; then continue; fi
  usable=yes
  while read -r key; do
    grep -qxF "$key" <<<"$debian_keyrings" || usable=no
  done < <(grep -ioE 'signed-by[=:][[:space:]]*/[^] ,;]+' "$f" | sed -E 's/^[^=:]*[=:][[:space:]]*//')
  if [ "$usable" = yes ]; then
    sources+=("$f")
  else
    echo "fresh-root: leaving out $f (signed by a keyring the root lacks)" >&2
  fi
done
[ ${#sources[@]} -gt 0 ] || { echo "fresh-root: no usable apt sources in $sourcelist or $sourceparts" >&2; exit 1; }

# How this machine's apt reaches the archive (proxies, the validity of
# snapshot indexes) holds in the root too; so do proxy variables.
aptopts=()
while IFS= read -r opt; do
  aptopts+=("--aptopt=$opt")
done < <(apt-config dump | grep -E '^Acquire::(((http|https|ftp)::Proxy)(::[^ ]+)?|Check-Valid-Until|Check-Date) ' || true)
pass_env=()
for v in http_proxy https_proxy ftp_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  [ -n "${!v:-}" ] && pass_env+=("$v=${!v}")
done

work=$(mktemp -d "${TMPDIR:-/tmp}/dazaraz-fresh-root.XXXXXX")
chmod 755 "$work"   # apt downloads as the user _apt
pid=
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  # mmdebstrap and whatever runs in the root: their own process group, asked
  # to end, then made to (mmdebstrap ignores TERM while apt runs).
  if [ -n "$pid" ] && kill -0 -- "-$pid" 2>/dev/null; then
    kill -TERM -- "-$pid" 2>/dev/null || true
    for _ in $(seq 1 30); do kill -0 -- "-$pid" 2>/dev/null || break; sleep 1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  # Anything still mounted in the root, deepest first, then the root itself;
  # rm never leaves the root's file system.
  findmnt -rn -o TARGET | { grep -E "^$work/" || true; } | sort -r | while read -r m; do umount -l "$m" || true; done
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The tracked files as they are in the work tree (deleted ones left out).
git ls-files -z | while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf "$work/tree.tar"
echo "${pass_env[*]}" >"$work/env"
mkdir "$work/root"

start=$SECONDS
echo "fresh-root: making a $suite root (variant apt, git, ca-certificates) from ${sources[*]}" >&2
export DAZARAZ_FRESH_ROOT_WORK=$work DAZARAZ_FRESH_ROOT_SELF=$self
# mmdebstrap and everything under it run in a process group of their own
# (job control), which the cleanup ends as a whole; the subshell drops this
# script's traps and becomes mmdebstrap. The hook is expanded by
# mmdebstrap's shell.
set -m
# shellcheck disable=SC2016
(
  trap - EXIT INT TERM
  exec mmdebstrap --mode=root --variant=apt --include=git,ca-certificates "${aptopts[@]}" \
    --customize-hook='"$DAZARAZ_FRESH_ROOT_SELF" --in-root "$1"' \
    "$suite" "$work/root" "${sources[@]}"
) </dev/null &
pid=$!
set +m
status=0
wait "$pid" || status=$?
pid=
if [ "$status" -ne 0 ]; then
  echo "fresh-root: FAILED after $((SECONDS - start)) s" >&2
  exit 1
fi
echo "fresh-root: passed in $((SECONDS - start)) s" >&2
