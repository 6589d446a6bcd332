#!/bin/sh
# Fake dialog program that answers its blocked and ignored signal masks, in hexadecimal.
blocked=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status)
ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)
echo "0,$blocked,$ignored"
