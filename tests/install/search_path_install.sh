#!/usr/bin/env bash
# search_path_install.sh BUILD_DIR: installs the build into a temp folder and fails when an
# installed ELF file has a search path (RUNPATH or RPATH) other than a program's own folder:
# an adapter runs as a copy in the shared /tmp, where "$ORIGIN" or a relative entry would load
# what other users or pages put there. Then the key tool and a dialog program, the ones that
# need the process library beside them, must start from the install.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
status=0
elves=0
while IFS= read -r -d '' file; do
  readelf -h "$file" >/dev/null 2>&1 || continue
  elves=$((elves + 1))
  name=${file#"$prefix"/}
  paths=$(readelf -d --wide "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\1=\2/p')
  [ -z "$paths" ] && continue
  # Only a program in the install folder itself may search its own folder, and only that.
  if readelf -l "$file" 2>/dev/null | grep -q 'Requesting program interpreter' && [ "$name" = "${name##*/}" ] &&
     [ "$paths" = 'RUNPATH=$ORIGIN' ]; then
    continue
  fi
  echo "search path in $name: $paths"
  status=1
done < <(find "$prefix" -type f -print0)
echo "$elves ELF files checked"
[ "$elves" -gt 0 ] || { echo "nothing installed"; status=1; }

keys=$(mktemp -d)
trap 'rm -rf "$prefix" "$keys"' EXIT
if ! "$prefix/KalmoraKeyTool" "$keys" || [ ! -s "$keys/data.dat" ]; then
  echo "the installed key tool did not make its certificate"
  status=1
fi
for dialog in KvMess_wx Lib/KvMess_wx; do
  QT_QPA_PLATFORM=offscreen "$prefix/$dialog" || { echo "the installed $dialog did not start"; status=1; }
done
exit $status
