#!/usr/bin/env bash
# Runs the device-management service for a demonstration: installs what is missing, builds,
# prepares an install folder (./run/ by default, shared with scripts/run-agent.sh) with a
# configuration that has an MDM section and the demo certificates (scripts/demo-certs.sh), then
# runs `DvService -d` there until Ctrl-C; gateways connect on port 5008.
#   scripts/run-dvservice.sh
# Environment: BUILD_DIR (default build), RUN_DIR (default run), MDM_SERVER (the AirWatch
# server's address, empty by default), MDM_VENDOR (default AirWatch).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${BUILD_DIR:-$root/build}
run=${RUN_DIR:-$root/run}
cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" -j"$(nproc)" --target DvService

# The shared Log registry key with the values the service reads, as `DvService -i` makes it (the
# service does not start without it); values already set are kept.
"$root/scripts/registry-defaults.sh" "$run" DV
config="$run/KestrinAgentConfig.xml"
if [ ! -f "$config" ]; then
  cat > "$config" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<kestrin-agent-config>
</kestrin-agent-config>
XML
fi
if ! grep -q "<mdm-agent-config>" "$config"; then
  # The service needs an MDM section with a vendor; the gateway port is 5008.
  section="<mdm-agent-config>\n<mdm vendor=\"${MDM_VENDOR:-AirWatch}\" hipinterval=\"30\"/>\n<api username=\"\" password=\"\" serveraddress=\"${MDM_SERVER:-}\" tenantcode=\"\"/>\n<eventnotification username=\"\" password=\"\" port=\"5011\"/>\n<mdm-listening-port>5008</mdm-listening-port>\n</mdm-agent-config>"
  sed -i "s#</kestrin-agent-config>#${section//\//\\/}\n</kestrin-agent-config>#" "$config"
fi
"$root/scripts/demo-certs.sh" "$run"
cp "$build/DvService/DvService" "$run/DvService"
# The AirWatch client's request paths (the service does not start without them); an installed
# copy that was edited is kept.
[ -f "$run/MdmApiUrlConfig.xml" ] || cp "$root/DvService/MdmApiUrlConfig.xml" "$run/MdmApiUrlConfig.xml"
cd "$run"
# A connection from 127.0.0.1 is the console: a gateway connects to another local address.
addr=$(hostname -I 2>/dev/null | awk '{print $1}')
cat <<EOT
DvService runs in $run (log: $run/DvDebug.log). Gateways connect over TLS on the configuration's
mdm-listening-port (5008) with a client certificate of a CA in $run/system/trust/, for example:
  openssl s_client -connect ${addr:-127.0.0.2}:5008 -cert $run/test-client/client.pem -key $run/test-client/client.key
Ctrl-C stops the service.
EOT
KESTRIN_INSTALL_DIR="$run/" exec ./DvService -d
