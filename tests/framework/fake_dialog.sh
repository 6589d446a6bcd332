#!/bin/sh
# Fake dialog program: records its arguments, one per line, in $KVMESS_FAKE_RECORD and its
# environment in $KVMESS_FAKE_RECORD.env, and prints the file $KVMESS_FAKE_REPLY byte for
# byte (nothing when it is unset).
if [ -n "$KVMESS_FAKE_RECORD" ]; then
  : > "$KVMESS_FAKE_RECORD"
  for arg in "$@"; do printf '%s\n' "$arg" >> "$KVMESS_FAKE_RECORD"; done
  env > "$KVMESS_FAKE_RECORD.env"
fi
if [ -n "$KVMESS_FAKE_REPLY" ]; then
  cat "$KVMESS_FAKE_REPLY"
fi
