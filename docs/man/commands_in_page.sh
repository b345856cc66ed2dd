#!/bin/sh
# Every command that 'dazaraz help' lists has an entry of its own in the
# COMMANDS section of the built manual page dazaraz(1).
# Usage: commands_in_page.sh DAZARAZ PAGE.gz
set -u
program=$1
page=$2

# The names under "Subcommands:" in the program's help, up to the blank line.
# A cross build's tests run the program under its emulator (empty natively).
commands=$(${DAZARAZ_TEST_EMULATOR:-} "$program" help | sed -n -E '/^Subcommands:$/,/^$/s/^  ([a-z][a-z0-9-]*)( .*)?$/\1/p')
if [ -z "$commands" ]; then
    echo "no commands found in the output of '$program help'"
    exit 1
fi

# scdoc writes an entry "*name* ..." as a line that begins with \fBname\fR.
section=$(gzip -dc "$page" | sed -n '/^\.SH COMMANDS$/,/^\.SH /p') || exit 1
status=0
for command in $commands; do
    if ! printf '%s\n' "$section" | grep -q "^\\\\fB$command\\\\fR"; then
        echo "dazaraz(1) has no entry for the command '$command' in its COMMANDS section"
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "dazaraz(1) describes every command:" $commands
exit "$status"
