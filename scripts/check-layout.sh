#!/usr/bin/env bash
# Keeps the folders of src/ in one order: a folder may include only itself and
# the folders before it, so nothing can depend back on what is built on it.
# Also keeps operating-system headers inside src/platform (sockets come in
# through Asio, whose include lives in src/net).
set -euo pipefail
cd "$(dirname "$0")/.."

order=(base platform core codec config net client receivers transporters dispatch host)

rank() {
  local i
  for i in "${!order[@]}"; do
    if [ "${order[$i]}" = "$1" ]; then echo "$i"; return; fi
  done
  echo -1
}

status=0
for dir in src/*/; do
  folder=$(basename "$dir")
  own=$(rank "$folder")
  if [ "$own" -lt 0 ]; then
    echo "src/$folder: a folder the layout does not list (add it to scripts/check-layout.sh and the README)"
    status=1
    continue
  fi
  while IFS=: read -r file line text; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$text")
    their=$(rank "$target")
    if [ "$their" -lt 0 ]; then
      echo "$file:$line: includes \"$target/...\", which is not a folder of src/"
      status=1
    elif [ "$their" -gt "$own" ]; then
      echo "$file:$line: $folder includes $target, which comes after it"
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+/' "$dir" || true)
done

# Operating-system headers: only the platform layer includes them.
os_headers='sys/|unistd\.h|fcntl\.h|dirent\.h|pthread\.h|signal\.h|syslog\.h|netinet/|arpa/|netdb\.h|poll\.h|spawn\.h|pwd\.h|grp\.h|termios\.h|dlfcn\.h'
while IFS=: read -r file line text; do
  case "$file" in src/platform/*) continue ;; esac
  echo "$file:$line: operating-system header outside src/platform: $text"
  status=1
done < <(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*<($os_headers)" src || true)

if [ "$status" -ne 0 ]; then
  echo "layout check failed: see the layout table in README.md" >&2
else
  echo "layout check: every include follows the folder order"
fi
exit "$status"
