#!/bin/sh
# Fake dialog program that answers whether descriptor $1 was handed to it.
if ( true >&"$1" ) 2>/dev/null; then echo "0,open"; else echo "0,closed"; fi
