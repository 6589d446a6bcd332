#!/bin/sh
# Fake dialog program: records its arguments, one per line, in $FAKE_DIALOG_RECORD and
# prints the file $FAKE_DIALOG_REPLY byte for byte (nothing when it is unset).
if [ -n "$FAKE_DIALOG_RECORD" ]; then
  : > "$FAKE_DIALOG_RECORD"
  for arg in "$@"; do printf '%s\n' "$arg" >> "$FAKE_DIALOG_RECORD"; done
fi
if [ -n "$FAKE_DIALOG_REPLY" ]; then
  cat "$FAKE_DIALOG_REPLY"
fi
