#!/bin/bash
# The kovupdate program as a user runs it: banner, usage and message on
# failure with status 1; silence and status 0 on success.
# Usage: kovupdate_test.sh path/to/kovupdate
set -u
prog=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
check() { # description, condition result
    if [ "$2" -ne 0 ]; then echo "FAIL: $1"; fail=1; fi
}

usage=$'KOVtool 1.4.4\n\nUsage: kovupdate filename\n\t\t\t[--template|-t ds-name:ds-name:...]\n\t\t\ttime|N:value[:value...]\n\n\t\t\tat-time@value[:value...]\n\n\t\t\t[ time:value[:value...] ..]\n'

# A database with one GAUGE "x" (heartbeat 600) and one AVERAGE archive of
# 5 rows, step 300, last update 1000000200, laid out as the format says.
python3 - "$dir/a.kov" <<'PY'
import struct, sys
nan = float("nan")
head = b"KOV\0" + b"0003\0" + b"\0" * 7 + struct.pack("=dQQQ", 8.642135e130, 1, 1, 300) + b"\0" * 80
ds = b"x".ljust(20, b"\0") + b"GAUGE".ljust(20, b"\0") + struct.pack("=Qdd", 600, nan, nan) + b"\0" * 56
rra = b"AVERAGE".ljust(20, b"\0") + b"\0" * 4 + struct.pack("=QQd", 5, 1, 0.5) + b"\0" * 72
live = struct.pack("=qq", 1000000200, 0)
pdp = b"U".ljust(30, b"\0") + b"\0\0" + struct.pack("=Qd", 0, nan) + b"\0" * 64
cdp = struct.pack("=dQ", nan, 0) + b"\0" * 48 + struct.pack("=dd", nan, nan)
ptr = struct.pack("=Q", 0)
rows = struct.pack("=5d", *([nan] * 5))
open(sys.argv[1], "wb").write(head + ds + rra + live + pdp + cdp + ptr + rows)
PY

out=$("$prog" 2>&1); rc=$?
check "no arguments exits 1" $(( rc != 1 ))
check "no arguments prints banner, usage and message" \
    $([ "$out" == "${usage}"$'\n'"ERROR: Not enough arguments" ]; echo $?)

out=$("$prog" "$dir/a.kov" 2>&1); rc=$?
check "no update string exits 1" $(( rc != 1 ))
check "no update string names the fault" $([[ "$out" == *$'\nERROR: Not enough arguments' ]]; echo $?)

out=$("$prog" --bogus "$dir/a.kov" N:1 2>&1); rc=$?
check "unknown option exits 1" $(( rc != 1 ))
check "unknown option message" $([[ "$out" == *"ERROR: unknown option '--bogus'" ]]; echo $?)

out=$("$prog" "$dir/a.kov" 1000000100:1 2>&1); rc=$?
check "old time exits 1" $(( rc != 1 ))
check "old time message has the file name" \
    $([[ "$out" == *"ERROR: $dir/a.kov: illegal attempt to update using time 1000000100 when last update time is 1000000200 (minimum one second step)" ]]; echo $?)

unset KOVCACHED_ADDRESS
out=$("$prog" "$dir/a.kov" 1000000500:5 -t x 1000000800:7 2>&1); rc=$?
check "update exits 0" $(( rc != 0 ))
check "update prints nothing" $([ -z "$out" ]; echo $?)

out=$("$prog" "$dir/a.kov" 1000000800:8 2>&1); rc=$?
check "the last update was stored" $(( rc != 1 ))

exit $fail
