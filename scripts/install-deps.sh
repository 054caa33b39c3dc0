#!/usr/bin/env bash
# Installs the Debian packages in scripts/packages.txt that this machine lacks.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$here/packages.txt")
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  # Debian's slapd package starts a machine-wide LDAP server when it is installed; the tests
  # only need the program (they start private servers on loopback ports). While slapd is being
  # installed here, services are not started (policy-rc.d), and the package's server is
  # disabled afterwards.
  new_slapd=0
  for p in "${missing[@]}"; do [ "$p" = slapd ] && new_slapd=1; done
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ $new_slapd -eq 1 ] && [ ! -e $policy ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee $policy >/dev/null
    $SUDO chmod 755 $policy
    made_policy=1
    trap '$SUDO rm -f $policy' EXIT
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  if [ $new_slapd -eq 1 ]; then
    if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
      $SUDO systemctl disable --now slapd >/dev/null 2>&1 || true
    elif [ -x /etc/init.d/slapd ]; then
      $SUDO /etc/init.d/slapd stop >/dev/null 2>&1 || true
    fi
  fi
fi
