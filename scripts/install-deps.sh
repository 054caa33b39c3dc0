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
  # Debian's slapd and Samba packages start machine-wide servers when they are installed; the
  # tests only need the programs (they start private servers of their own: slapd on free ports,
  # a Samba domain controller on 127.0.0.1). While such packages are being installed, services
  # are not started (policy-rc.d), and the packages' services are disabled afterwards.
  services=()
  for p in "${missing[@]}"; do
    case "$p" in
      slapd) services+=(slapd) ;;
      samba|samba-ad-dc|winbind) services+=(samba-ad-dc smbd nmbd winbind) ;;
    esac
  done
  policy=/usr/sbin/policy-rc.d
  if [ ${#services[@]} -gt 0 ] && [ ! -e $policy ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee $policy >/dev/null
    $SUDO chmod 755 $policy
    trap '$SUDO rm -f $policy' EXIT
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  for s in $(printf '%s\n' "${services[@]}" | sort -u); do
    if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
      $SUDO systemctl disable --now "$s" >/dev/null 2>&1 || true
    elif [ -x "/etc/init.d/$s" ]; then
      $SUDO "/etc/init.d/$s" stop >/dev/null 2>&1 || true
    fi
  done
fi
