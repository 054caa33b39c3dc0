#!/usr/bin/env bash
# Makes the certificates of a demonstration install folder (once; existing files are kept): the
# services' server certificate "ca-cert.pem" (self-signed, certificate and unencrypted key in
# one file, as the agent and the device-management service read it), and a demo client CA in
# the trust folder with a client certificate it issued, so that a test client can connect as a
# firewall, an XML API client or a gateway would.
#   scripts/demo-certs.sh RUN_DIR
set -euo pipefail
run=$1
mkdir -p "$run/system/trust"
if [ ! -f "$run/ca-cert.pem" ]; then
  # The server certificate and its unencrypted key in one file.
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 825 \
    -subj "/CN=$(hostname)" -addext "subjectAltName=DNS:$(hostname),DNS:localhost,IP:127.0.0.1" \
    -addext "extendedKeyUsage=serverAuth" \
    -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
  umask 077
  cat "$tmp/cert.pem" "$tmp/key.pem" > "$run/ca-cert.pem"
fi
if [ ! -f "$run/test-client/client.pem" ]; then
  mkdir -p "$run/test-client"
  (umask 077
   openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 825 -subj "/CN=Kestrin demo client CA" \
     -keyout "$run/test-client/ca.key" -out "$run/test-client/ca.pem" 2>/dev/null
   openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=demo-firewall" \
     -keyout "$run/test-client/client.key" -out "$run/test-client/client.csr" 2>/dev/null
   printf 'extendedKeyUsage=clientAuth\n' > "$run/test-client/ext.cnf"
   openssl x509 -req -in "$run/test-client/client.csr" -CA "$run/test-client/ca.pem" \
     -CAkey "$run/test-client/ca.key" -CAcreateserial -days 825 -sha256 \
     -extfile "$run/test-client/ext.cnf" -out "$run/test-client/client.pem" 2>/dev/null)
  cp "$run/test-client/ca.pem" "$run/system/trust/demo-client-ca.pem"
fi
