#!/usr/bin/env bash
# stripped_install.sh BUILD_DIR: installs the build as scripts/run does into a temp folder and
# fails when an installed ELF file still carries debug sections, or when the daemon or an
# adapter is missing (an empty install would pass otherwise).
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --strip >/dev/null
status=0
for required in BankRendwickKalmora BankRendwick/RendwickKvCryptAdapter.so \
                BankRendwick/RendwickVOZECryptAdapter.so BankRendwick/RendwickWebATMAdapter.so; do
  [ -f "$prefix/$required" ] || { echo "not installed: $required"; status=1; }
done
elves=0
while IFS= read -r -d '' file; do
  readelf -h "$file" >/dev/null 2>&1 || continue
  elves=$((elves + 1))
  sections=$(readelf -S --wide "$file" | grep -oE '\.z?debug_[a-z_.]+' | sort -u | tr '\n' ' ' || true)
  if [ -n "$sections" ]; then
    echo "debug sections in ${file#"$prefix"/}: $sections"
    status=1
  fi
done < <(find "$prefix" -type f -print0)
echo "$elves ELF files checked"
exit $status
