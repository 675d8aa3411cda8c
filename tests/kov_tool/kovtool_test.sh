#!/bin/bash
# Black-box tests of kovtool: whole standard output, standard error and exit
# status of each case.  The build date of the usage header and the figures
# of pipe mode's OK lines vary and are normalised before comparing.
#
#   kovtool_test.sh path/to/kovtool

set -u
KOVTOOL=$(realpath "$1")
export LC_ALL=C
unset KOVCACHED_ADDRESS

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
failures=0

normalise() {
    sed -e 's/^               Compiled .*$/               Compiled DATE/' \
        -e 's/^OK u:[0-9.]* s:[0-9.]* r:[0-9.]*$/OK/'
}

# run [--stdin FILE] [--as-nobody] ARGS...: runs kovtool, keeping $OUT, $ERR, $RC.
run() {
    local input=/dev/null prefix=()
    while (($#)); do
        case "$1" in
        --stdin) input=$2; shift 2 ;;
        --as-nobody) prefix=(setpriv --reuid=65534 --regid=65534 --clear-groups); shift ;;
        *) break ;;
        esac
    done
    # Pipe mode with a directory changes the root when run as root, where a
    # leak checker cannot read /proc.
    local asan=${ASAN_OPTIONS:-}
    [[ "${1:-}" == - && $# -ge 2 ]] && asan=${asan:+$asan:}detect_leaks=0
    ASAN_OPTIONS=$asan "${prefix[@]}" "$KOVTOOL" "$@" <"$input" >"$WORK/.out" 2>"$WORK/.err"
    RC=$?
    OUT=$(normalise <"$WORK/.out"; echo x)
    OUT=${OUT%x}
    ERR=$(cat "$WORK/.err"; echo x)
    ERR=${ERR%x}
}

# expect NAME STATUS STDOUT STDERR: compares the last run.
expect() {
    local name=$1 status=$2 out=$3 err=$4 ok=1
    if [[ "$RC" != "$status" ]]; then
        echo "FAIL $name: status $RC, expected $status"
        ok=0
    fi
    if [[ "$OUT" != "$out" ]]; then
        echo "FAIL $name: standard output differs"
        diff <(printf '%s' "$out") <(printf '%s' "$OUT") | head -20
        ok=0
    fi
    if [[ "$ERR" != "$err" ]]; then
        echo "FAIL $name: standard error differs"
        diff <(printf '%s' "$err") <(printf '%s' "$ERR") | head -20
        ok=0
    fi
    if ((ok)); then echo "ok   $name"; else failures=$((failures + 1)); fi
}

# ---- usage texts -----------------------------------------------------------

HEADER=$'KOVtool 1.4.4  Copyright the kov authors\n               Compiled DATE\n\nUsage: kovtool [options] command command_options\n'
CLOSING=$'kovtool is free software: you may use, copy, change and share it under\nthe terms of the licence that comes with it. It comes with NO WARRANTY.\n\nFor more information read the KOV manpages\n\n'
GENERAL=$'Valid commands: create, update, updatev, graph, graphv,  dump, restore,\n\t\tlast, lastupdate, first, info, fetch, tune,\n\t\tresize, xport, flushcached, cluster\n\nFiles of a kov cluster are named cluster:name (see \'kovtool help cluster\').\n\n'
REMOTE=$'Valid remote commands: quit, ls, cd, mkdir, pwd\n\n'
FETCH=$'* fetch - fetch data out of an KOV\n\n\tkovtool fetch filename.kov CF\n\t\t[-r|--resolution resolution]\n\t\t[-s|--start start] [-e|--end end]\n\t\t[--daemon <address>]\n\n'
TUNE=$' * tune -  Modify some basic properties of an KOV\n\n\tkovtool tune filename\n\t\t[--heartbeat|-h ds-name:heartbeat]\n\t\t[--data-source-type|-d ds-name:DST]\n\t\t[--data-source-rename|-r old-name:new-name]\n\t\t[--minimum|-i ds-name:min] [--maximum|-a ds-name:max]\n\t\t[--deltapos scale-value] [--deltaneg scale-value]\n\t\t[--failure-threshold integer]\n\t\t[--window-length integer]\n\t\t[--alpha adaptation-parameter]\n\n\t\t[--beta adaptation-parameter]\n\t\t[--gamma adaptation-parameter]\n\t\t[--gamma-deviation adaptation-parameter]\n\t\t[--aberrant-reset ds-name]\n\n'
PWD_TOPIC=$' * pwd - returns the current working directory\n\n\tkovtool pwd\n\n'
VERSION=$'KOVtool 1.4.4  Copyright the kov authors (1.400400)\n'

run
expect "no words: general usage" 0 "$HEADER$GENERAL$CLOSING" ""
run fetch
expect "one word: its topic" 0 "$HEADER$FETCH$CLOSING" ""
run help fetch
expect "help and a topic" 0 "$HEADER$FETCH$CLOSING" ""
run help
expect "help alone" 0 "$HEADER$GENERAL$CLOSING" ""
run tune
expect "topic of two texts" 0 "$HEADER$TUNE$CLOSING" ""
run pwd
expect "remote topic outside pipe mode" 0 "$HEADER$PWD_TOPIC$CLOSING" ""
run nosuchtopic
expect "unknown topic" 0 "$HEADER$GENERAL$CLOSING" ""
run version
expect "version alone is a topic" 0 "$HEADER$GENERAL$CLOSING" ""
for word in version --version v -v -version; do
    run "$word" anything
    expect "version line ($word)" 0 "$VERSION" ""
done
run --help x
expect "--help with a word" 0 "$HEADER$GENERAL$CLOSING" ""

# ---- commands ----------------------------------------------------------------

run create a.kov --start 1104537600 --step 300 DS:x:GAUGE:600:0:U DS:y:COUNTER:600:U:U \
    RRA:AVERAGE:0.5:1:4 RRA:MAX:0.5:2:3
expect "create" 0 "" ""
run update a.kov 1104537900:10:100 1104538200:20:400 1104538500:U:1000
expect "update" 0 "" ""
run last a.kov
expect "last" 0 $'1104538500\n' ""
run first a.kov
expect "first" 0 $'1104537600\n' ""
run first a.kov --rraindex 1
expect "first of archive 1" 0 $'1104537000\n' ""
run first a.kov --rraindex 2
expect "first out of range" 1 $'-1\n' $'ERROR: archive index 2 out of range: \'a.kov\' has 2 archives\n'
run last nope.kov
expect "last of a missing file" 1 $'-1\n' $'ERROR: opening \'nope.kov\': No such file or directory\n'
run lastupdate a.kov
expect "lastupdate" 0 "$(printf ' %28s %28s\n\n%10lu: U 1000\n' x y 1104538500)"$'\n' ""
run fetch a.kov AVERAGE --start 1104537600 --end 1104538800
expect "fetch table" 0 "           $(printf '%20s%20s' x y)

1104537900: 1.0000000000e+01 nan
1104538200: 2.0000000000e+01 1.0000000000e+00
1104538500: nan 2.0000000000e+00
1104538800: nan nan
" ""
run fetch a.kov LAST
expect "fetch failure prints no table" 1 "" $'ERROR: no archive with consolidation function \'LAST\' in \'a.kov\'\n'
XPORT_HEAD=$'<?xml version="1.0" encoding="ISO-8859-1"?>\n\n<xport>\n  <meta>\n'
run xport --start 1104537600 --end 1104538800 DEF:a=a.kov:x:AVERAGE DEF:b=a.kov:y:AVERAGE \
    XPORT:a:ax --enumds XPORT:b:by
expect "xport with enumerated columns" 0 "$XPORT_HEAD    <start>1104537900</start>
    <step>300</step>
    <end>1104538800</end>
    <rows>4</rows>
    <columns>2</columns>
    <legend>
      <entry>ax</entry>
      <entry>by</entry>
    </legend>
  </meta>
  <data>
    <row><t>1104537900</t><v0>1.0000000000e+01</v0><v1>NaN</v1></row>
    <row><t>1104538200</t><v0>2.0000000000e+01</v0><v1>1.0000000000e+00</v1></row>
    <row><t>1104538500</t><v0>NaN</v0><v1>2.0000000000e+00</v1></row>
    <row><t>1104538800</t><v0>NaN</v0><v1>NaN</v1></row>
  </data>
</xport>
" ""
run xport --start 1104537600 --end 1104537900 DEF:a=a.kov:x:AVERAGE XPORT:a:ax
expect "xport with plain column tags" 0 "$XPORT_HEAD    <start>1104537900</start>
    <step>300</step>
    <end>1104537900</end>
    <rows>1</rows>
    <columns>1</columns>
    <legend>
      <entry>ax</entry>
    </legend>
  </meta>
  <data>
    <row><t>1104537900</t><v>1.0000000000e+01</v></row>
  </data>
</xport>
" ""
run xport --start 1104537600 --end 1104537900 DEF:a=a.kov:q:AVERAGE XPORT:a
expect "xport failure prints no document" 1 "" $'ERROR: data source \'q\' not found in \'a.kov\'\n'
# graph: the image size is the graph engine's business, so only the shape of
# the size line is checked.
GRAPH=(--start 1104537600 --end 1104538800 DEF:v=a.kov:x:AVERAGE LINE1:v#ff0000)
run graph g.png "${GRAPH[@]}" PRINT:v:MAX:%4.1lf
[[ "$OUT" =~ ^[0-9]+x[0-9]+$'\n''20.0'$'\n'$ && -s g.png ]]
RC=$?
expect "graph: size line and result lines" 0 "$OUT" ""
run graph g.png --imginfo '%s %lu' "${GRAPH[@]}" PRINT:v:MAX:%4.1lf
[[ "$OUT" =~ ^'g.png '[0-9]+$'\n''20.0'$'\n'$ ]]
RC=$?
expect "graph with image information: no size line" 0 "$OUT" ""
"$KOVTOOL" graph - "${GRAPH[@]}" PRINT:v:MAX:%4.1lf >g2.png 2>"$WORK/.err"
RC=$?
# The PNG signature first and the end chunk last: nothing else was written.
OUT="$(head -c 4 g2.png | od -An -tx1) $(tail -c 8 g2.png | od -An -tx1)"
expect "graph to standard output: the image alone" 0 " 89 50 4e 47  49 45 4e 44 ae 42 60 82" ""
run graph g.png --start 1104537600 DEF:v=nope.kov:x:AVERAGE LINE1:v#ff0000
expect "graph failure prints no size line" 1 "" $'ERROR: opening \'nope.kov\': No such file or directory\n'
run graphv g.png "${GRAPH[@]}"
[[ "$OUT" == *$'image_width = '* ]]
RC=$?
expect "graphv prints the list" 0 "$OUT" ""
run graphv g.png --start 1104537600 DEF:v=nope.kov:x:AVERAGE LINE1:v#ff0000
expect "graphv failure prints only the error" 1 "" $'ERROR: opening \'nope.kov\': No such file or directory\n'
run info a.kov
INFO_OUT=$OUT
[[ "$INFO_OUT" == 'filename = "a.kov"'$'\n'*'ds[y].last_ds = "1000"'$'\n'* ]]
RC=$?
expect "info prints the list" 0 "$INFO_OUT" ""
run info nope.kov
expect "info failure prints only the error" 1 "" $'ERROR: opening \'nope.kov\': No such file or directory\n'
run tune a.kov -h x:900 --maximum x:50
expect "tune with options" 0 "" ""
run tune a.kov
expect "tune summary" 0 $'DS[x] type: GAUGE, heartbeat: 900, min: 0.0000000000e+00, max: 5.0000000000e+01\nDS[y] type: COUNTER, heartbeat: 600, min: U, max: U\n' ""
run tune a.kov -i x:60
expect "tune refusal" 1 "" $'ERROR: DS \'x\': minimum must be less than maximum\n'
run resize a.kov 1 GROW 2
expect "resize" 0 "" ""
run first resize.kov --rraindex 1
expect "first after grow" 0 $'1104535800\n' ""
run resize a.kov 1 SHRINK 3
expect "resize refusal" 1 "" $'ERROR: cannot shrink archive 1 by 3 rows: it has only 3\n'
run flushcached a.kov
expect "flushcached without a daemon" 1 "" $'ERROR: no caching daemon configured: use --daemon or set KOVCACHED_ADDRESS\n'
run frobnicate a.kov
expect "unknown command word" 1 "" $'ERROR: unknown function \'frobnicate\'\n'
run cd sub
expect "remote command outside pipe mode" 1 "" $'ERROR: unknown function \'cd\'\n'
run - a b
expect "dash with two words" 1 "" $'ERROR: unknown function \'-\'\n'

# flushcached against a scripted daemon on a local socket: every file is
# tried, the first failure is reported.
if command -v python3 >/dev/null; then
    python3 - "$WORK/d.sock" "$WORK/d.log" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(1)
log = open(sys.argv[2], "w")
while True:
    c, _ = s.accept()
    f = c.makefile("rwb")
    for line in f:
        text = line.decode().rstrip("\n")
        log.write(text + "\n")
        log.flush()
        path = text.split(" ", 1)[-1]
        reply = "-1 No such file: %s." if path.endswith("/b.kov") else "0 Successfully flushed %s."
        f.write(((reply % path) + "\n").encode())
        f.flush()
    c.close()
PY
    DAEMON=$!
    for _ in $(seq 50); do [[ -S "$WORK/d.sock" ]] && break; sleep 0.1; done
    cp a.kov b.kov
    cp a.kov c.kov
    run flushcached a.kov --daemon "unix:$WORK/d.sock" b.kov c.kov
    expect "flushcached: first failure, all files tried" 1 "" "ERROR: kovcached: No such file: $WORK/b.kov.
"
    run flushcached --daemon "unix:$WORK/d.sock" c.kov
    expect "flushcached success" 0 "" ""
    OUT=$(cat "$WORK/d.log")
    expect "flushcached requests" 0 "flush $WORK/a.kov
flush $WORK/b.kov
flush $WORK/c.kov
flush $WORK/c.kov" ""
    KOVCACHED_ADDRESS="unix:$WORK/d.sock"
    export KOVCACHED_ADDRESS
    run flushcached nope.kov
    expect "flushcached of a missing file" 1 "" $'ERROR: realpath(nope.kov): No such file or directory\n'
    unset KOVCACHED_ADDRESS
    kill "$DAEMON"
    wait "$DAEMON" 2>/dev/null
    rm -f b.kov c.kov
fi

# ---- definitions no file can use, damaged headers, messages ----------------

run create c.kov DS:x:GAUGE:600:U:U DS:c:COMPUTE:+,+,+ RRA:LAST:0.5:1:5
expect "create: a COMPUTE expression that underflows" 1 "" "ERROR: DS 'c': RPN stack underflow in '+,+,+'
"
run create c.kov DS:x:GAUGE:600:U:U DS:c:COMPUTE:x,2,x RRA:LAST:0.5:1:5
expect "create: a COMPUTE expression that leaves two values" 1 "" "ERROR: DS 'c': RPN final stack size != 1 in 'x,2,x'
"
run create /nonexistent/d/a.kov DS:x:GAUGE:600:U:U RRA:LAST:0.5:1:5
expect "create: a missing directory names the target" 1 "" "ERROR: creating '/nonexistent/d/a.kov': No such file or directory
"
run create c.kov --start 1104537600 DS:x:GAUGE:600:U:U DS:c:COMPUTE:x,2,* \
    RRA:AVERAGE:0.5:1:600 RRA:LAST:0.5:2:300
run dump c.kov
cp "$WORK/.out" c.xml
run --stdin c.xml restore - r.kov
expect "restore: '-' reads standard input" 0 "" ""
cmp -s c.kov r.kov
RC=$?
expect "restore from standard input gives the same file" 0 "$OUT" ""
run restore c.xml /nonexistent/d/a.kov
expect "restore: a missing directory names the target" 1 "" "ERROR: creating '/nonexistent/d/a.kov': No such file or directory
"
# Errors are reported on the line of the offending element, however far the
# reader has read ahead.
line_of() { grep -n "$1" c.xml | sed -n "${2}p" | cut -d: -f1; }
bad_xff=$(line_of '<xff>' 2)
sed "${bad_xff}s|0.5|1.5|" c.xml >bad.xml
run restore bad.xml bad.kov
expect "restore: a bad xff on its own line" 1 "" "ERROR: bad.xml: line $bad_xff: archive 1: invalid xff '1.5': must be at least 0 and less than 1
"
sed '2i <!DOCTYPE kov [ <!ENTITY e "x"> ]>' c.xml >bad.xml
run restore bad.xml bad.kov
expect "restore: a document type on its own line" 1 "" "ERROR: bad.xml: line 2: document type declarations are not allowed
"
sed 's|<cdef>x,2,\*</cdef>|<cdef>c,2,*</cdef>|' c.xml >bad.xml
run restore bad.xml bad.kov
expect "restore: an expression naming its own source" 1 "" "ERROR: bad.xml: line $(line_of '<cdef>' 1): DS 'c': failed to parse computed data source
"
ppr=$(line_of '<pdp_per_row>' 2)
sed "${ppr}s|>2<|>18446744073709551615<|" c.xml >bad.xml
run restore bad.xml bad.kov
expect "restore: a time span beyond 64 bits" 1 "" "ERROR: bad.xml: line $ppr: archive 1: step x pdp_per_row x rows (300 x 18446744073709551615 x 300) is too large
"
[[ ! -e bad.kov ]]
RC=$? ERR=
expect "refused documents leave no file" 0 "$OUT" ""

# Headers a damaged file can hold: no data sources, no archives, a step of
# 2^64-1.  Offsets: ds_count 24, rra_count 32, step 40 (8 bytes each).
patch_header() {
    cp c.kov "$1"
    printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
patch_header nods.kov 24 '\0\0\0\0\0\0\0\0'
patch_header norra.kov 32 '\0\0\0\0\0\0\0\0'
patch_header step.kov 40 '\377\377\377\377\377\377\377\377'
run tune nods.kov -h x:900
expect "tune: no data sources" 1 "" "ERROR: 'nods.kov' is damaged: it has no data sources
"
run tune norra.kov -h x:900
expect "tune: no archives" 1 "" "ERROR: 'norra.kov' is damaged: it has no archives
"
rm -f resize.kov
run resize nods.kov 0 GROW 10
expect "resize: no data sources" 1 "" "ERROR: 'nods.kov' is damaged: it has no data sources
"
[[ ! -e resize.kov ]]
RC=$?
expect "resize: no output for a file without data sources" 0 "$OUT" "$ERR"
run update norra.kov N:1
expect "update: no archives" 1 "" "ERROR: 'norra.kov' is damaged: it has no archives
"
run fetch step.kov AVERAGE --start 0 --end 1
[[ $RC == 0 && $ERR == "" && $OUT == *x* ]]
RC=$?
expect "fetch: row times of a step of 2^64-1" 0 "$OUT" ""

# A name longer than a message keeps its ends and the reason.
long=$(printf 'd%.0s' {1..5000})
run info "$long.kov"
[[ $ERR == "ERROR: opening 'ddd"* && $ERR == *$'d\xe2\x80\xa6d'* &&
    $ERR == *"ddd.kov': File name too long"$'\n' && ${#ERR} -le 4103 ]]
RC=$? ERR=
expect "a long name is shortened in the middle" 0 "$OUT" ""

# resize fails at once while a writer holds the file's lock.
python3 - "$KOVTOOL" <<'EOF' >"$WORK/.locked"
import fcntl, subprocess, sys
with open("c.kov", "r+b") as f:
    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    r = subprocess.run([sys.argv[1], "resize", "c.kov", "0", "GROW", "2"], capture_output=True)
    sys.stdout.write("%d %s" % (r.returncode, r.stderr.decode()))
EOF
RC=$?
OUT=$(cat "$WORK/.locked") ERR=
expect "resize: refused while a writer holds the lock" 0 "1 ERROR: could not lock KOV" ""

# ... and a writer fails at once while resize copies.  The temporary file
# exists only while resize holds its lock, so an update tried while it is
# there and still there afterwards ran against the lock.
run create big.kov --start 1104537600 DS:x:GAUGE:600:U:U RRA:AVERAGE:0.5:1:10
conclusive=0 update_rc=- update_err=
for attempt in 1 2 3 4 5; do
    rm -f resize.kov
    "$KOVTOOL" resize big.kov 0 GROW 3000000 &
    pid=$!
    while ! tmp=$(compgen -G '.kovtmp.*') && kill -0 "$pid" 2>/dev/null; do :; done
    if [[ -n $tmp ]]; then
        update_err=$("$KOVTOOL" update big.kov N:1 2>&1)
        update_rc=$?
        [[ -e $tmp ]] && conclusive=1
    fi
    wait "$pid"
    ((conclusive)) && break
done
RC=$update_rc OUT=$update_err ERR=
expect "update: refused while resize copies" 1 "ERROR: could not lock KOV" ""
rm -f big.kov resize.kov

# graph never writes its image over one of its own databases.
mkdir -p g
for image in c.kov ./c.kov g/../c.kov "$WORK/c.kov"; do
    run graph "$image" --start 1104537600 DEF:v=c.kov:x:AVERAGE LINE1:v#ff0000
    expect "graph: image $image is its own database" 1 "" "ERROR: '$image' is the database 'c.kov' of the graph
"
done
cmp -s c.kov r.kov
RC=$? ERR=
expect "the database is unchanged" 0 "$OUT" ""

# ---- pipe mode -----------------------------------------------------------------

printf '%s\n' 'last a.kov' 'last nope.kov' 'quit now' 'first a.kov "--rraindex" '"'"'1'"'"'' \
    'create "with space.kov" --start 1104537600 DS:x:GAUGE:600:U:U RRA:AVERAGE:0.5:1:5' \
    "update \"with space.kov\" '1104537900:5'" 'last "with space.kov"' 'last "open' \
    '' 'quit' 'last a.kov' >"$WORK/.in"
run --stdin "$WORK/.in" -
expect "pipe session" 0 "1104538500
OK
-1
ERROR: opening 'nope.kov': No such file or directory
ERROR: invalid parameter count for quit
1104537000
OK
OK
OK
1104537900
OK
ERROR: creating arguments
$HEADER$GENERAL$REMOTE${CLOSING}OK
" ""

# A line of more than 10000 characters, a last line without a line feed, a
# line of nothing but spaces.
{
    printf 'last%12000sa.kov\n' ''
    printf '   '
} >"$WORK/.in"
run --stdin "$WORK/.in" -
expect "long line, blank last line" 0 $'1104538500\nOK\nERROR: not enough arguments\n' ""
printf 'last a\rb.kov\n' >"$WORK/.in"
run --stdin "$WORK/.in" -
expect "an error line stays one line" 0 $'-1\nERROR: opening \'a b.kov\': No such file or directory\n' ""
printf 'last a.kov' >"$WORK/.in"
run --stdin "$WORK/.in" -
expect "last line without a line feed" 0 $'1104538500\nOK\n' ""

mkdir -p ls/s
touch ls/a.kov ls/b.KOV ls/.kov ls/x.txt
printf '%s\n' 'ls' 'ls -l' 'pwd x' 'cd' 'mkdir' 'mkdir s' 'mkdir t' 'cd s' 'pwd' 'cd missing' \
    'cd ..' 'ls' >"$WORK/.in"
run --stdin "$WORK/.in" - ls
LISTING=$(printf '%s' "$OUT" | sed -n '1,5p' | sort)
SECOND=$(printf '%s' "$OUT" | sed -n '18,23p' | sort)
REST=$(printf '%s' "$OUT" | sed -n '6,17p;24,$p')
OUT="$LISTING|$REST|$SECOND"
if [[ $(id -u) == 0 ]]; then SUB=/s; else SUB=$WORK/ls/s; fi
expect "remote commands" 0 "- a.kov
- b.KOV
d .
d ..
d s|OK
ERROR: invalid parameter count for ls
ERROR: invalid parameter count for pwd
ERROR: invalid parameter count for cd
ERROR: invalid parameter count for mkdir
ERROR: mkdir s: File exists
OK
OK
$SUB
OK
ERROR: chdir missing No such file or directory
OK
OK|- a.kov
- b.KOV
d .
d ..
d s
d t" ""

run - "$WORK/missing"
if [[ $(id -u) == 0 ]]; then
    expect "missing start directory" 2 "" "ERROR: chroot $WORK/missing: No such file or directory
"
else
    expect "missing start directory" 2 "" "ERROR: chdir $WORK/missing No such file or directory
"
fi

# Confinement: started by the super-user with a directory, nothing outside
# it is reachable (the root changed).  Anyone else only starts there: names
# that climb out or are absolute reach files outside, within the user's own
# permissions.
mkdir -p jail/inner
cp a.kov jail/inner/b.kov
chmod -R a+rwX jail
printf '%s\n' 'cd ..' 'pwd' 'last ../a.kov' "last $WORK/a.kov" 'cd inner' 'last b.kov' \
    'cd ../..' 'mkdir ../../escape' 'info DEF:v=/etc/passwd' >"$WORK/.in"
printf '%s\n' 'last ../a.kov' "last $WORK/a.kov" 'last inner/../inner/b.kov' 'cd inner' \
    'last ../inner/b.kov' 'cd ..' 'cd ..' 'pwd' >"$WORK/.in-user"
user_expect() {
    expect "$1" 0 "1104538500
OK
1104538500
OK
1104538500
OK
OK
1104538500
OK
OK
OK
$WORK
OK
" ""
}
if [[ $(id -u) == 0 ]]; then
    run --stdin "$WORK/.in" - "$WORK/jail"
    expect "confined by a change of root" 0 "OK
/
OK
-1
ERROR: opening '../a.kov': No such file or directory
-1
ERROR: opening '$WORK/a.kov': No such file or directory
OK
1104538500
OK
OK
OK
ERROR: opening 'DEF:v=/etc/passwd': No such file or directory
" ""
    [[ ! -e "$WORK/escape" && -d "$WORK/jail/escape" ]]
    RC=$?
    expect "mkdir stays inside the changed root" 0 "$OUT" ""
    rmdir "$WORK/jail/escape"
    if command -v setpriv >/dev/null; then
        chmod a+rx "$WORK"
        run --as-nobody --stdin "$WORK/.in-user" - "$WORK/jail"
        user_expect "ordinary user: names are not restricted"
    fi
else
    run --stdin "$WORK/.in-user" - "$WORK/jail"
    user_expect "ordinary user: names are not restricted"
fi
[[ ! -e "$WORK/escape" ]]
RC=$?
expect "nothing made outside" 0 "$OUT" ""

# Only bytes 0 to 32 are blanks at a line's end: a name ending in a UTF-8
# character keeps it.
printf 'last caf\xc3\xa9\r\n' >"$WORK/.in"
run --stdin "$WORK/.in" -
expect "pipe mode keeps UTF-8 bytes at the end of a line" 0 "-1
ERROR: opening 'caf"$'\xc3\xa9'"': No such file or directory
" ""

echo "$failures failed"
((failures == 0))
