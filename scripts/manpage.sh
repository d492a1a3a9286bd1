#!/bin/sh
# manpage.sh TOOL VERSION OUT: writes the manual page of deskfleet-db, compressed, from
# what TOOL --help prints, so that the page says what the tool says. The help's last
# line names the data folder of the machine it runs on, which is no part of the page.
set -eu
tool=$1
version=$2
out=$3

# In a sanitizer build a leak report at exit would fail the build over a page.
help=$(ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$tool" --help)
# Backslashes and minus signs as roff wants them; a line that starts with a dot or
# an apostrophe would be read as a request.
escape() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }

{
  printf '.TH DESKFLEET\\-DB 1 "" "DeskFleet %s" "User Commands"\n' "$version"
  printf '.SH NAME\n'
  printf 'deskfleet\\-db \\- the DeskFleet connection database, for scripts and cron jobs\n'
  printf '.SH SYNOPSIS\n'
  printf '%s\n' "$help" | sed -n '1s/^Usage: //p' | escape
  printf '.SH DESCRIPTION\n.nf\n'
  printf '%s\n' "$help" | sed -e '1,2{/^Usage: /d;/^$/d}' -e '/^In use here: /d' | escape
  printf '.fi\n'
} | gzip -9n >"$out.tmp"
mv "$out.tmp" "$out"
