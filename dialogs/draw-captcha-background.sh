#!/usr/bin/env bash
# Draws the captcha windows' ground into OUTDIR: a pale yellow-green crosshatch with a little
# grain, as a 256-colour XPM that the build compiles in.
set -euo pipefail
mkdir -p "$1"
convert -size 445x245 pattern:crosshatch45 -fill '#cfdf9a' -opaque black -fill '#f8fbef' -opaque white \
    -type TrueColor -attenuate 0.4 +noise Uniform -colors 256 XPM:"$1/captcha_background.xpm"
