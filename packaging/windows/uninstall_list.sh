#!/usr/bin/env bash
# Writes the uninstaller's list of what the installer puts into the program folder: a Delete for
# every file of the payload and an RMDir for every folder, deepest first, so that the uninstaller
# removes exactly what was installed and nothing a person put there. Usage: uninstall_list.sh PAYLOAD OUT
set -euo pipefail
payload=$1
out=$2
{
  (cd "$payload" && find . -type f | sed 's|^\./||' | sort) | while IFS= read -r f; do
    f=${f//\$/\$\$}
    printf 'Delete "$INSTDIR\\%s"\n' "${f//\//\\}"
  done
  (cd "$payload" && find . -mindepth 1 -type d | sed 's|^\./||' | sort -r) | while IFS= read -r d; do
    d=${d//\$/\$\$}
    printf 'RMDir "$INSTDIR\\%s"\n' "${d//\//\\}"
  done
} >"$out"
