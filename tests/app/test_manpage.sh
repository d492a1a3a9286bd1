#!/bin/sh
# test_manpage.sh TOOL PAGE: the manual page, as man shows it, holds every line that
# TOOL --help prints (but the last, which names this machine's data folder).
set -eu
tool=$1
page=$2
export LC_ALL=C.UTF-8 MANWIDTH=200
rendered=$(man -l "$page")
missing=$("$tool" --help | sed -e '1{/^Usage: /d}' -e '/^In use here: /d' -e 's/^ *//' -e '/^$/d' |
  while IFS= read -r line; do
    printf '%s\n' "$rendered" | grep -qF -- "$line" || printf '  %s\n' "$line"
  done)
if [ -n "$missing" ]; then
  echo "the manual page $page lacks these lines of $tool --help:"
  printf '%s\n' "$missing"
  exit 1
fi
# The synopsis is the usage line.
usage=$("$tool" --help | sed -n '1s/^Usage: //p')
printf '%s\n' "$rendered" | grep -qF -- "$usage" || { echo "the synopsis is not: $usage"; exit 1; }
echo "the manual page holds all of --help"
