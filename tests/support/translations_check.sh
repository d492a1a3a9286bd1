#!/bin/sh
# translations_check.sh LUPDATE TS SOURCE...: runs lupdate over the sources into a
# copy of TS (obsolete entries dropped) and fails when the copy differs from TS:
# a text without its English (unfinished), a text gone from the sources (obsolete),
# or a file not brought up to date by the update_translations target.
set -eu
lupdate=$1 ts=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$ts" "$work/copy.ts"
"$lupdate" -silent -no-obsolete -locations none "$@" -ts "$work/copy.ts"
unfinished=$(grep -c 'type="unfinished"' "$work/copy.ts" || true)
if [ "$unfinished" != 0 ]; then
  echo "$unfinished text(s) without English translation:" >&2
  grep -B3 'type="unfinished"' "$work/copy.ts" | grep '<source>' >&2 || true
fi
if ! cmp -s "$ts" "$work/copy.ts"; then
  echo "$ts is not up to date with the sources (build update_translations, then translate):" >&2
  diff -u "$ts" "$work/copy.ts" >&2 || true
  exit 1
fi
echo "all texts translated"
