#!/usr/bin/env bash
# Runs the agent for a demonstration: installs what is missing, builds, prepares an install
# folder (./run/ by default) with a default configuration and a self-signed server certificate
# made here with openssl and a demo client certificate for test clients, then runs
# `KaService -d` there on the default port (5007) until Ctrl-C, saying where it listens.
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
# The agent's Log and Config registry keys with every value it reads, as an installation
# makes them (the agent does not start without its Log key); values already set are kept.
"$root/scripts/registry-defaults.sh" "$run" AGENT
if [ ! -f "$run/KestrinAgentConfig.xml" ]; then
  # Every section at its defaults: the firewall link listens on 5007.
  cat > "$run/KestrinAgentConfig.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<kestrin-agent-config>
</kestrin-agent-config>
XML
fi
# The server certificate and the demo client CA with a client certificate it issued.
"$root/scripts/demo-certs.sh" "$run"
cp "$build/KaService/KaService" "$run/KaService"
cd "$run"

# The firewall port is the configuration's listening-port (5007 when it has none).
port=$(sed -n 's:.*<listening-port>[[:space:]]*\([0-9]*\)[[:space:]]*</listening-port>.*:\1:p' \
       KestrinAgentConfig.xml | head -n1)
port=${port:-5007}
KESTRIN_INSTALL_DIR="$run/" ./KaService -d &
agent=$!
# Ctrl-C reaches the agent too (same process group); a TERM to this script is passed on.
trap 'kill -TERM "$agent" 2>/dev/null' TERM
for _ in $(seq 1 100); do
  if ! kill -0 "$agent" 2>/dev/null; then
    echo "KaService did not start; see $run/KaDebug.log" >&2
    wait "$agent"
    exit $?
  fi
  # Listening sockets show in /proc/net/tcp{,6} with state 0A; a test connection would be taken
  # for a console.
  if awk -v p="$(printf ':%04X' "$port")" '$4 == "0A" && substr($2, length($2) - 4) == p { f = 1 }
        END { exit !f }' /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
    cat <<EOT
KaService listens for firewalls on port $port (TLS), in $run; log: $run/KaDebug.log.
Connect a test client with the demo certificate (its CA is in $run/system/trust/):
  openssl s_client -connect 127.0.0.1:$port -cert $run/test-client/client.pem -key $run/test-client/client.key
Firewall client CAs go in $run/system/trust/ (PEM). Ctrl-C stops the agent.
EOT
    break
  fi
  sleep 0.1
done
wait "$agent"
