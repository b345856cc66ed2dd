#!/usr/bin/env bash
# The gateway's service package as an operator gets it: dazaraz-gateway
# installs the unit, /etc/dazaraz/gateway.toml as a conffile (listening on
# this machine only) and the system user dazaraz-gateway in the group
# dialout; the unit passes systemd-analyze verify; the user can check the
# packaged configuration; purging removes the user, the configuration and
# the unit. Uses the packages that tests/package/packages.sh made (and
# makes them when they are not there).
# This changes the machine (as root): a step of its own in scripts/test.sh.
# Exit status 77 (skipped) when not run as root or without dpkg-dev.
set -euo pipefail
cd "$(dirname "$0")/../.."
packages=${DAZARAZ_PACKAGES:-$PWD/build/package/packages}  # another build's packages/ to use those
# The packages' version: the project's with the packaging's revision.
version=$(sed -n '1s/^dazaraz (\([^)]*\)).*/\1/p' packaging/changelog)
fail() { echo "gateway-package: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || { echo "gateway-package: skipped: installing packages needs root"; exit 77; }
command -v dpkg-shlibdeps >/dev/null || { echo "gateway-package: skipped: needs dpkg-dev"; exit 77; }
for p in libdazaraz1 dazaraz-tools dazaraz-gateway; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    fail "$p is installed already; this test installs and removes it, so remove it first"
  fi
done
getent passwd dazaraz-gateway >/dev/null && fail "the user dazaraz-gateway exists already"

gateway=$packages/dazaraz-gateway_${version}_all.deb
if [ ! -f "$gateway" ]; then
  cmake --workflow --preset package
fi
runtime=$packages/libdazaraz1_${version}_amd64.deb
tools=$packages/dazaraz-tools_${version}_amd64.deb
for deb in "$runtime" "$tools" "$gateway"; do [ -f "$deb" ] || fail "no package $deb"; done

installed=no
cleanup() {
  if [ "$installed" = yes ]; then
    apt-get purge -y -qq dazaraz-gateway dazaraz-tools libdazaraz1 >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

# 1. What the package holds.
unit=/lib/systemd/system/dazaraz-gateway.service
expected=$(printf '%s\n' ./etc/dazaraz/gateway.toml .$unit ./usr/lib/sysusers.d/dazaraz-gateway.conf \
  ./usr/share/doc/dazaraz-gateway/copyright ./usr/share/doc/dazaraz-gateway/changelog.Debian.gz \
  ./usr/share/lintian/overrides/dazaraz-gateway | sort)
actual=$(dpkg-deb -c "$gateway" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$actual" = "$expected" ] || fail "dazaraz-gateway holds:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
[ "$(dpkg-deb --info "$gateway" conffiles)" = /etc/dazaraz/gateway.toml ] ||
  fail "the conffiles are: $(dpkg-deb --info "$gateway" conffiles)"
dpkg-deb -f "$gateway" Depends | grep -q "dazaraz-tools (= $version)" ||
  fail "dazaraz-gateway does not depend on dazaraz-tools: $(dpkg-deb -f "$gateway" Depends)"

# 2. Installed: the user, its groups, the unit, the configuration.
installed=yes
apt-get install -y -qq "$runtime" "$tools" "$gateway" >/dev/null
getent passwd dazaraz-gateway >/dev/null || fail "no user dazaraz-gateway"
id -nG dazaraz-gateway | tr ' ' '\n' | grep -qx dialout || fail "dazaraz-gateway is not in dialout: $(id -nG dazaraz-gateway)"
[ -f "$unit" ] || fail "no $unit"
grep -q '^listen = "127\.0\.0\.1:' /etc/dazaraz/gateway.toml || fail "the packaged configuration does not listen on 127.0.0.1"
if command -v systemd-analyze >/dev/null; then
  # The unit's own lines only: in a container without systemd running,
  # systemd-analyze also says things about the machine's other units.
  out=$(systemd-analyze verify "$unit" 2>&1) || { echo "$out"; fail "systemd-analyze verify failed"; }
  if echo "$out" | grep 'dazaraz-gateway' | grep -qv 'Failed to connect\|Failed to open'; then
    echo "$out"; fail "systemd-analyze verify complained about the unit"
  fi
  echo "gateway-package: systemd-analyze verify $unit: no complaint"
else
  echo "gateway-package: systemd-analyze not here: the unit was not verified"
fi
out=$(cd /etc/dazaraz && runuser -u dazaraz-gateway -- dazaraz gateway --check /etc/dazaraz/gateway.toml --quiet 2>&1) ||
  { echo "$out"; fail "the packaged configuration does not pass --check as the user dazaraz-gateway"; }
echo "gateway-package: $out"

# 3. Purged: the user, the configuration (changed by the operator), the unit.
echo "# changed by the operator" >>/etc/dazaraz/gateway.toml
apt-get purge -y -qq dazaraz-gateway dazaraz-tools libdazaraz1 >/dev/null
installed=no
getent passwd dazaraz-gateway >/dev/null && fail "the user dazaraz-gateway is left after purge"
getent group dazaraz-gateway >/dev/null && fail "the group dazaraz-gateway is left after purge"
for f in /etc/dazaraz "$unit" /usr/lib/sysusers.d/dazaraz-gateway.conf; do
  [ -e "$f" ] && fail "$f is left after purge"
done
echo "gateway-package: installed, checked and purged dazaraz-gateway cleanly"
