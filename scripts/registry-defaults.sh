#!/usr/bin/env bash
# Gives a demo folder's registry the values a program reads, at their defaults, as an
# installation does: the list is common/config/RegistryDefaults.h, the one `KaService -i` and
# `DvService -i` write. Values the folder has already are kept.
#   scripts/registry-defaults.sh <install folder> AGENT|DV
# A key is a folder of the registry stand-in and a value the file "@<name>" in it, names in lower
# case, holding its type line and its data; each is written through a temporary name (one with a
# "." is never taken for a value).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
run=$1
program=$2
base="$run/system/registry/software/quorvane networks/kestrin agent"
mkdir -p "$base"
chmod 700 "$run/system"
sed -n 's/^ *{"\([A-Za-z]*\)", "\([A-Za-z]*\)", \([0-9]*\), \(.*\)},$/\1 \2 \3 \4/p' \
    "$root/common/config/RegistryDefaults.h" |
while read -r key name number readers; do
  case "$readers" in *"REG_READ_BY_$program"*) ;; *) continue ;; esac
  folder="$base/${key,,}"
  value="$folder/@${name,,}"
  mkdir -p "$folder"
  if [ ! -e "$value" ]; then
    printf 'REG_DWORD\n%s\n' "$number" > "$value.new"
    mv -f "$value.new" "$value"
  fi
done
