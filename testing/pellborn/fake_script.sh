#!/bin/sh
# The Pellborn scripts as the tests stand them in: installed under each
# script's name, it logs its name and arguments (one per line, in brackets)
# and, when its arguments say "-p -", the line it reads on standard input,
# to $PLB_FAKE_DIR/calls; then it copies $PLB_FAKE_DIR/NAME.out to the file
# after "-o" and $PLB_FAKE_DIR/NAME.rc to that file's "_rc" twin when the
# test prepared them, and exits with the number in $PLB_FAKE_DIR/NAME.exit
# (0 without one), or in $PLB_FAKE_DIR/NAME.exit.LAST when the last argument
# is LAST.
name=$(basename "$0")
log="$PLB_FAKE_DIR/calls"
{
    echo "== $name"
    for a in "$@"; do printf '[%s]\n' "$a"; done
} >> "$log"
out=""
prev=""
stdinPassword=0
for a in "$@"; do
    [ "$prev" = "-o" ] && out="$a"
    [ "$prev" = "-p" ] && [ "$a" = "-" ] && stdinPassword=1
    prev="$a"
done
if [ "$stdinPassword" = 1 ]; then
    IFS= read -r line || true
    printf 'stdin [%s]\n' "$line" >> "$log"
fi
if [ -n "$out" ]; then
    [ -f "$PLB_FAKE_DIR/$name.out" ] && cat "$PLB_FAKE_DIR/$name.out" > "$out"
    [ -f "$PLB_FAKE_DIR/$name.rc" ] && cat "$PLB_FAKE_DIR/$name.rc" > "${out}_rc"
fi
code=0
last=""
for a in "$@"; do last="$a"; done
[ -f "$PLB_FAKE_DIR/$name.exit" ] && code=$(cat "$PLB_FAKE_DIR/$name.exit")
[ -n "$last" ] && [ -f "$PLB_FAKE_DIR/$name.exit.$last" ] && code=$(cat "$PLB_FAKE_DIR/$name.exit.$last")
exit "$code"
