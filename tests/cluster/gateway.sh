#!/usr/bin/env bash
# The gateway's side of the cluster on one nats-server: a BATCH whose lines
# are sent before any is answered (refusals and lines not stored reported
# under their numbers, two lines of one file kept in order), a file created
# again through another gateway with other data sources, a gateway killed
# in the middle of a batch and started again, the commands a
# storage-only node refuses, TUNE and RESIZE (checked before anything
# is published, then applied through the log), and a request whose
# message is not acknowledged answered as not stored.
#
#   gateway.sh BUILD_DIR
#
# Only the processes this script started are ended, by their pids.
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
kovcached=$build/src/kov_daemon/kovcached
kovtool=$build/src/kovtool
tool="python3 $here/cluster_tool.py"
command -v nats-server >/dev/null || { echo "nats-server not installed"; exit 77; }

work=$(mktemp -d /tmp/kov-cluster-gw.XXXXXX)
declare -A pid
on_exit() {
  status=$?
  [ -z "${pid[n1]:-}" ] || kill -CONT "${pid[n1]}" 2>/dev/null || true
  for name in "${!pid[@]}"; do kill -9 "${pid[$name]}" 2>/dev/null || true; done
  for name in "${!pid[@]}"; do wait "${pid[$name]}" 2>/dev/null || true; done
  if [ $status -ne 0 ]; then
    for log in "$work"/*.log; do echo "== $log"; tail -n 15 "$log"; done
  fi
  rm -rf "$work"
}
trap on_exit EXIT
trap 'exit 1' TERM INT

wait_for() { # seconds command...
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $end ] || { echo "timed out: $*"; return 1; }
    sleep 0.1
  done
}

read -r -a port <<<"$($tool ports 5)"
urls="nats://127.0.0.1:${port[0]}"
cat >"$work/n1.conf" <<CONF
server_name: n1
listen: 127.0.0.1:${port[0]}
http: 127.0.0.1:${port[1]}
jetstream { store_dir: "$work/nats1", max_memory_store: 64MB, max_file_store: 256MB }
CONF
nats-server -c "$work/n1.conf" >>"$work/n1.log" 2>&1 &
pid[n1]=$!
wait_for 60 $tool healthy "${port[1]}"

tune="partitions=2,checkpoint=0.5,live=0.5,live-ttl=4,publish-wait=3,flush-wait=20,retry-max=1"
joined() { grep -qs "joined as" "$work/$1.log"; }
start_node() { # name role port
  : >"$work/$1.log"
  mkdir -p "$work/$1"
  "$kovcached" -g -C "$urls" -r "$2" -N "$1" -b "$work/$1" -B -l "127.0.0.1:$3" \
    -p "$work/$1.pid" -I "$tune" >>"$work/$1.log" 2>&1 &
  pid[$1]=$!
  wait_for 60 joined "$1"
}
start_node s1 storage "${port[2]}"
start_node g1 gateway "${port[3]}"
start_node g2 gateway "${port[4]}"
s1=127.0.0.1:${port[2]} g1=127.0.0.1:${port[3]} g2=127.0.0.1:${port[4]}

expect() { # address answer-prefix line
  local answer
  answer=$($tool say "$1" "$3")
  case $answer in "$2"*) ;; *) echo "'$3' to $1 answered '$answer', not '$2...'"; return 1 ;; esac
}
last_update() { "$kovtool" lastupdate "$work/s1/$1" | tail -n 1; }

t0=1700000000
for f in a.kov b.kov; do
  expect "$g1" "0 created" "create $f --start $t0 --step 1 DS:v:GAUGE:100:U:U RRA:LAST:0.5:1:100"
done

# A batch: every line is sent before any answer; '.' reports the refusals
# and the readings after a refused one under their line numbers.
answer=$($tool batch "$g1" "update a.kov $((t0 + 1)):1" "update b.kov $((t0 + 1)):1" \
  "update a.kov $((t0 + 2)):2" "update a.kov $((t0 + 2)):3" "update nosuch.kov $((t0 + 1)):1" \
  "update b.kov $((t0 + 2)):2 $((t0 + 2)):5")
expected="3 errors
4 illegal attempt to update using time $((t0 + 2)) when last update time is $((t0 + 2)) (minimum one second step)
5 No such file: nosuch.kov
6 illegal attempt to update using time $((t0 + 2)) when last update time is $((t0 + 2)) (minimum one second step)"
[ "$answer" = "$expected" ] || { echo "batch answered:"; echo "$answer"; exit 1; }
expect "$g1" "0 Successfully flushed" "flush a.kov"
expect "$g1" "0 Successfully flushed" "flush b.kov"
[ "$(last_update a.kov)" = "$((t0 + 2)): 2" ] || { echo "a.kov: $(last_update a.kov)"; exit 1; }
[ "$(last_update b.kov)" = "$((t0 + 2)): 2" ] || { echo "b.kov: $(last_update b.kov)"; exit 1; }
echo "batch: lines answered at its end, one file's lines in order"

# g2 learns a.kov, then g1 creates it again with two data sources and an
# earlier start: g2 checks the next readings against the new file.
expect "$g2" "0 errors, enqueued 1" "update a.kov $((t0 + 5)):5"
expect "$g1" "0 created" "create a.kov --start $t0 --step 1 DS:x:GAUGE:100:U:U DS:y:GAUGE:100:U:U RRA:LAST:0.5:1:100"
recreated() { [ "$($tool say "$g2" "update a.kov $((t0 + 1)):1:2")" = "0 errors, enqueued 1 value(s)." ]; }
wait_for 20 recreated
expect "$g2" "0 Successfully flushed" "flush a.kov"
[ "$(last_update a.kov)" = "$((t0 + 1)): 1 2" ] || { echo "a.kov again: $(last_update a.kov)"; exit 1; }
echo "a file created again is checked as created"

# A gateway killed in the middle of a BATCH: its lines may be stored
# without an answer; started again, the gateway takes the file's last time
# from the stream, so it refuses (rather than acknowledges) an older reading.
lines=()
for i in $(seq 1 20); do lines+=("update c.kov $((t0 + i)):$i"); done
expect "$g1" "0 created" "create c.kov --start $t0 --step 1 DS:v:GAUGE:100:U:U RRA:LAST:0.5:1:100"
$tool open-batch "$g2" "${lines[@]}" &
pid[batch]=$!
all_stored() { $tool say "$g1" "flush c.kov" >/dev/null; [ "$(last_update c.kov)" = "$((t0 + 20)): 20" ]; }
wait_for 20 all_stored
kill -9 "${pid[g2]}" "${pid[batch]}"
wait "${pid[g2]}" "${pid[batch]}" 2>/dev/null || true
start_node g2 gateway "${port[4]}"
expect "$g2" "-1 illegal attempt to update using time $((t0 + 20)) when last update time is $((t0 + 20))" "update c.kov $((t0 + 20)):0"
expect "$g2" "0 errors, enqueued 1" "update c.kov $((t0 + 21)):21"
echo "a gateway killed in a batch knows the file's last time again"

# A storage-only node is no gateway; TUNE and RESIZE are checked before
# anything goes into the log.
for line in "flush a.kov" "update a.kov $((t0 + 9)):1:1" "tune a.kov -h 60" "resize a.kov 0 GROW 1"; do
  expect "$s1" "-1 this node holds replicas only" "$line"
done
expect "$g1" "-1 --aberrant-reset is not supported in cluster mode" "tune a.kov --aberrant-reset x"
expect "$g1" "-1 unknown tune option '--heart'" "tune a.kov --heart 60"
expect "$g1" "-1 Usage: TUNE" "tune a.kov -h"
expect "$g1" "-1 No such file: nosuch.kov" "tune nosuch.kov -h 60"
expect "$g1" "-1 invalid resize mode 'MORE'" "resize a.kov 0 MORE 1"
expect "$g1" "-1 invalid number of rows '0'" "resize a.kov 0 GROW 0"
expect "$g1" "-1 No such file: nosuch.kov" "resize nosuch.kov 0 GROW 1"

# TUNE and RESIZE through the log: applied under the digest, their outcome
# answered; a refusal by the engine reaches the client.
KOVCACHED_ADDRESS=$g1 "$kovtool" tune cluster:a.kov -h x:600 --minimum y:-5
expect "$g1" "-1 DS 'x': unknown data acquisition function 'NOSUCH'" "tune a.kov -d x:NOSUCH"
KOVCACHED_ADDRESS=$g1 "$kovtool" resize cluster:a.kov 0 GROW 20
expect "$g1" "-1 cannot shrink archive 0 by 500 rows: it has only 120" "resize a.kov 0 SHRINK 500"
expect "$g1" "0 Successfully flushed" "flush a.kov"
info=$("$kovtool" info "$work/s1/a.kov")
for want in 'ds\[x\].minimal_heartbeat = 600' 'ds\[y\].min = -5' 'rra\[0\].rows = 120'; do
  grep -q "$want" <<<"$info" || { echo "a.kov: no '$want' after tune and resize"; exit 1; }
done
echo "tune and resize applied through the log"

# No acknowledgement while the server is stopped: "not stored", never
# "enqueued", for a line alone and for a line of a batch.
kill -STOP "${pid[n1]}"
expect "$g1" "-1 cluster: not stored" "update b.kov $((t0 + 10)):1"
answer=$($tool batch "$g1" "update b.kov $((t0 + 11)):1")
kill -CONT "${pid[n1]}"
case $answer in "1 errors"*"1 cluster: not stored"*) ;; *) echo "batch without acks answered: $answer"; exit 1 ;; esac
stored_again() { [ "$($tool say "$g1" "update b.kov $((t0 + 12)):12")" = "0 errors, enqueued 1 value(s)." ]; }
wait_for 20 stored_again
expect "$g1" "0 Successfully flushed" "flush b.kov"
[ "$(last_update b.kov)" = "$((t0 + 12)): 12" ] || { echo "b.kov after the stop: $(last_update b.kov)"; exit 1; }
echo "gateway test passed"
