#!/usr/bin/env bash
# Runs the agent for a demonstration: installs what is missing, builds, prepares an install
# folder (./run/ by default) with a default configuration and a self-signed server certificate
# made here with openssl, then runs `KaService -d` there on the default port (5007) until
# Ctrl-C.
#   scripts/run-agent.sh
# Environment: BUILD_DIR (default build), RUN_DIR (default run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${BUILD_DIR:-$root/build}
run=${RUN_DIR:-$root/run}
cmake -S "$root" -B "$build" -G Ninja
if ! cmake --build "$build" -j"$(nproc)" --target KaService; then
  echo "KaService could not be built (its program entry point may not be on main yet)" >&2
  exit 1
fi

mkdir -p "$run/system/trust"
# The agent's Log and Config registry keys, which an installation creates: the agent does not
# start without its Log key. (Keys are folders of the registry stand-in, names in lower case.)
mkdir -p "$run/system/registry/software/quorvane networks/kestrin agent/log" \
         "$run/system/registry/software/quorvane networks/kestrin agent/config"
chmod 700 "$run/system"
if [ ! -f "$run/KestrinAgentConfig.xml" ]; then
  # Every section at its defaults: the firewall link listens on 5007.
  cat > "$run/KestrinAgentConfig.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<kestrin-agent-config>
</kestrin-agent-config>
XML
fi
if [ ! -f "$run/ca-cert.pem" ]; then
  # The server certificate and its unencrypted key in one file, as the agent reads it.
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 825 \
    -subj "/CN=$(hostname)" -addext "subjectAltName=DNS:$(hostname),DNS:localhost,IP:127.0.0.1" \
    -addext "extendedKeyUsage=serverAuth" \
    -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
  umask 077
  cat "$tmp/cert.pem" "$tmp/key.pem" > "$run/ca-cert.pem"
fi
cp "$build/KaService/KaService" "$run/KaService"
cd "$run"
echo "KaService runs in $run (log: $run/KaDebug.log); firewalls connect to port 5007."
echo "Trusted client CAs go in $run/system/trust/ (PEM)."
KESTRIN_INSTALL_DIR="$run/" exec ./KaService -d
