#!/usr/bin/env bash
# The cluster on one machine: 3 nats-server processes (own store dirs,
# loopback ports, routes), 3 storage nodes and 2 gateways, load through the
# gateways with kovtool, and kill -9 rounds of each kind (the leader of a
# partition stream, a follower, a storage node, a gateway), each process
# restarted.  After every round, with every file flushed through a gateway:
# every acknowledged reading is in every replica, the three replica copies
# are byte-identical, and equal to a fresh replay of the streams by a fourth
# storage node started on an empty directory.  The files themselves are
# created through the cluster.
#
#   run.sh BUILD_DIR [ROUNDS]    ROUNDS rounds of each kind (default 1)
#
# With KOV_CLUSTER_KEEP=1 the work directory (copies, checkpoints, logs) of a
# failed run is kept and its path printed.
#
# Only the processes this script started are ended, by their pids.
set -euo pipefail

build=$(cd "$1" && pwd)
rounds=${2:-1}
here=$(cd "$(dirname "$0")" && pwd)
kovcached=$build/src/kov_daemon/kovcached
kovtool=$build/src/kovtool
tool="python3 $here/cluster_tool.py"
command -v nats-server >/dev/null || { echo "nats-server not installed"; exit 77; }

work=$(mktemp -d /tmp/kov-cluster.XXXXXX)
declare -A pid
stop_all() {
  for name in "${!pid[@]}"; do kill -9 "${pid[$name]}" 2>/dev/null || true; done
  for name in "${!pid[@]}"; do wait "${pid[$name]}" 2>/dev/null || true; done
}
on_exit() {
  status=$?
  stop_all
  if [ $status -ne 0 ]; then
    for log in "$work"/*.log; do echo "== $log"; tail -n 15 "$log"; done
    if [ "${KOV_CLUSTER_KEEP:-0}" = 1 ]; then
      echo "kept $work"
      return
    fi
  fi
  rm -rf "$work"
}
trap on_exit EXIT
trap 'exit 1' TERM INT

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || { echo "timed out: $*"; return 1; }
    sleep 0.1
  done
}

read -r -a port <<<"$($tool ports 11)"
client_port=("${port[0]}" "${port[1]}" "${port[2]}")
route_port=("${port[3]}" "${port[4]}" "${port[5]}")
http_port=("${port[6]}" "${port[7]}" "${port[8]}")
gw_port=("${port[9]}" "${port[10]}")
urls="nats://127.0.0.1:${client_port[0]},nats://127.0.0.1:${client_port[1]},nats://127.0.0.1:${client_port[2]}"
routes="nats-route://127.0.0.1:${route_port[0]}, nats-route://127.0.0.1:${route_port[1]}, nats-route://127.0.0.1:${route_port[2]}"

for i in 0 1 2; do
  cat >"$work/n$((i + 1)).conf" <<CONF
server_name: n$((i + 1))
listen: 127.0.0.1:${client_port[$i]}
http: 127.0.0.1:${http_port[$i]}
max_payload: 1048576
jetstream { store_dir: "$work/nats$((i + 1))", max_memory_store: 64MB, max_file_store: 1GB }
cluster { name: kovc, listen: 127.0.0.1:${route_port[$i]}, routes: [ $routes ] }
CONF
done

healthy() { $tool healthy "${http_port[$1]}"; }
start_nats() { # index 0..2
  nats-server -c "$work/n$(($1 + 1)).conf" >>"$work/n$(($1 + 1)).log" 2>&1 &
  pid[n$(($1 + 1))]=$!
}
for i in 0 1 2; do start_nats $i; done
for i in 0 1 2; do wait_for 60 healthy $i; done

partitions=4
tune="partitions=$partitions,checkpoint=0.5,live=0.5,live-ttl=4,grace=8,publish-wait=15,flush-wait=30,retry-max=1,mark=1"
joined() { grep -q "joined as" "$work/$1.log"; }
start_node() { # name role [more settings]
  : >"$work/$1.log"
  mkdir -p "$work/$1"
  local listen=(-l "unix:$work/$1.sock")
  case $1 in g1) listen=(-l "127.0.0.1:${gw_port[0]}") ;; g2) listen=(-l "127.0.0.1:${gw_port[1]}") ;; esac
  "$kovcached" -g -C "$urls" -r "$2" -N "$1" -b "$work/$1" -B "${listen[@]}" \
    -p "$work/$1.pid" -I "$tune${3:+,$3}" >>"$work/$1.log" 2>&1 &
  pid[$1]=$!
  wait_for 60 joined "$1"
}
stop_node() { # name: a clean stop (SIGTERM) and wait
  kill -TERM "${pid[$1]}"
  wait "${pid[$1]}" || true
  unset "pid[$1]"
}

for s in s1 s2 s3; do start_node $s storage; done
echo "nodes started ($SECONDS s)"
for g in g1 g2; do start_node $g gateway; done
gateways=("127.0.0.1:${gw_port[0]}" "127.0.0.1:${gw_port[1]}")

# The files are created through the cluster, so every replica (and the fresh
# one of each verification) makes them from the log.
t0=1700000000
files=f0.kov,f1.kov,f2.kov,d/f3.kov
defs=(DS:v:GAUGE:100000:U:U RRA:LAST:0.5:1:20000 RRA:AVERAGE:0.5:10:3000 RRA:HWPREDICT:600:0.1:0.01:60)
for f in ${files//,/ }; do
  KOVCACHED_ADDRESS=${gateways[$((RANDOM % 2))]} "$kovtool" create "cluster:$f" --start $t0 \
    --step 1 --no-overwrite "${defs[@]}"
done

# What a gateway refuses, with the client's own words.
expect() { # answer-prefix line
  local answer
  answer=$($tool say "${gateways[0]}" "$2")
  case $answer in "$1"*) ;; *) echo "'$2' answered '$answer', not '$1...'"; return 1 ;; esac
}
expect "-1 'f0.kov' already exists" "create f0.kov --no-overwrite --step 1 ${defs[*]}"
expect "-1 " "create bad.kov --step 1 DS:v:NOSUCH:1:U:U RRA:LAST:0.5:1:10"
expect "-1 expected 1 data source readings (got 2)" "update f0.kov $((t0 + 1)):1:2"
expect "-1 time form not allowed in cluster mode" "update f0.kov now@5"
expect "-1 not a number" "update f0.kov $((t0 + 1)):x"
expect "-1 FORGET is not supported in cluster mode" "forget f0.kov"
expect "-1 Permission denied" "update ../f0.kov $((t0 + 1)):1"
expect "-1 No values updated" "update f1.kov"
expect "-1 No such file: nosuch.kov" "update nosuch.kov $((t0 + 1)):1"
expect "0 Nothing to flush" "flush never-written.kov"

acklog=$work/acks
: >"$acklog"

acked() { [ "$(wc -l <"$acklog")" -ge "$1" ]; }

# The storage nodes holding every partition, and whether the streams still
# start at their first message (so that a fresh replica can replay them).
replicas=(s1 s2 s3)
replayable=1
flush_all() {
  local f
  for f in ${files//,/ }; do
    KOVCACHED_ADDRESS=${gateways[0]} "$kovtool" flushcached "$f"
  done
}
# FLUSH waits for the replicas the gateway knows of; before copies are
# compared every one of them must also have applied each partition's stream
# up to where it ended with the load (a message a gateway gave up on may be
# stored after the file's last one that FLUSH waited for).
last_seqs() {
  last=$($tool last-seq "${client_port[0]}" $(seq 0 $((partitions - 1))))
}
caught_up() { # node...
  $tool caught-up "${client_port[0]}" "$last" "$@"
}
# What tells a replica that is behind from one that applied a message
# differently: each copy's last update and checkpoints, the replicas' applied
# sequences now, and where the two dumps part.
differing() { # node node file
  local n p
  for n in "$1" "$2"; do
    echo "$n: lastupdate $("$kovtool" lastupdate "$work/$n/$3" 2>&1 | tail -n 1)"
    cat "$work/$n/.cluster/"p*.state 2>/dev/null | grep '^seq' | tr '\n' ' ' && echo
  done
  echo "streams at $($tool last-seq "${client_port[0]}" $(seq 0 $((partitions - 1))))"
  for ((p = 0; p < partitions; p++)); do
    echo "partition $p replicas: $($tool applied "${client_port[0]}" $p | tr '\n' ';')"
  done
  diff <("$kovtool" dump "$work/$1/$3") <("$kovtool" dump "$work/$2/$3") | head -n 20 || true
}
verify() { # round label [noreads]
  local f
  flush_all
  last_seqs
  wait_for 60 caught_up "${replicas[@]}"
  $tool check "$kovtool" "$acklog" $t0 "${replicas[@]/#/$work/}"
  local copies=("${replicas[@]:1}")
  if [ $replayable = 1 ]; then
    # A fresh replica (an audit node: every partition, from the first
    # message) replays the streams.
    rm -rf "$work/a1"
    start_node a1 storage audit=1
    flush_all
    wait_for 60 caught_up a1
    stop_node a1
    copies+=(a1)
  fi
  local ref other
  for f in ${files//,/ }; do
    ref=$(sha256sum <"$work/${replicas[0]}/$f")
    for other in "${copies[@]}"; do
      [ "$(sha256sum <"$work/$other/$f")" = "$ref" ] || {
        echo "$1: $other/$f differs from ${replicas[0]}/$f"
        differing "${replicas[0]}" "$other" "$f"
        return 1
      }
    done
  done
  [ "${2:-}" = noreads ] || check_reads
  echo "$1: $(wc -l <"$acklog") acknowledged readings in every replica; replicas identical ($SECONDS s)"
}

# Reads of cluster:<name> (a copy from any ready replica) answer as the
# replica's own file does.
same() { # cluster-words local-words: the outputs agree (apart from the file name)
  local out_c out_l
  out_c=$(KOV_CLUSTER=$urls "$kovtool" $1 2>&1 | grep -v '^filename' || true)
  out_l=$("$kovtool" $2 2>&1 | grep -v '^filename' || true)
  [ -n "$out_c" ] && [ "$out_c" = "$out_l" ] && [ "${out_c#ERROR}" = "$out_c" ] && return 0
  echo "kovtool $1: differs from kovtool $2"
  diff <(echo "$out_c") <(echo "$out_l") | head -5
  return 1
}
check_reads() {
  local f out_c out_l cmd
  for f in ${files//,/ }; do
    for cmd in lastupdate first last info; do
      same "$cmd cluster:$f" "$cmd $work/s1/$f"
    done
    same "fetch cluster:$f AVERAGE -s $t0 -e $((t0 + 3000))" "fetch $work/s1/$f AVERAGE -s $t0 -e $((t0 + 3000))"
  done
  out_c=$(KOV_CLUSTER=$urls "$kovtool" xport -s $t0 -e $((t0 + 600)) --step 10 "DEF:a=cluster\\:f1.kov:v:AVERAGE" XPORT:a 2>&1)
  out_l=$("$kovtool" xport -s $t0 -e $((t0 + 600)) --step 10 "DEF:a=$work/s1/f1.kov:v:AVERAGE" XPORT:a 2>&1)
  [ "$out_c" = "$out_l" ] || { echo "xport through cluster differs"; return 1; }
  out_c=$(KOV_CLUSTER=$urls "$kovtool" lastupdate cluster:nosuch.kov 2>&1 || true)
  case $out_c in *"No such file: nosuch.kov"*) ;; *) echo "a missing cluster file answered: $out_c"; return 1 ;; esac
}

# One round: load in the background, kill -9 the victim once some readings
# are acknowledged, start it again, let the load finish, verify.
round() { # label victim-kind
  local before victim
  before=$(wc -l <"$acklog")
  $tool load "$kovtool" "$acklog" $t0 $files 400 "${gateways[@]}" &
  local loader=$!
  wait_for 60 acked $((before + 100))
  case $2 in
    nats-leader | nats-follower)
      read -r leader follower <<<"$($tool leader "${http_port[0]}")"
      victim=$leader
      [ "$2" = nats-follower ] && victim=$follower
      kill -9 "${pid[$victim]}"
      wait "${pid[$victim]}" 2>/dev/null || true
      start_nats $((${victim#n} - 1))
      wait_for 60 healthy $((${victim#n} - 1))
      ;;
    storage | gateway)
      victim=$([ "$2" = storage ] && echo s2 || echo g2)
      kill -9 "${pid[$victim]}"
      wait "${pid[$victim]}" 2>/dev/null || true
      start_node $victim "$2"
      ;;
  esac
  wait $loader
  [ "$(wc -l <"$acklog")" -gt "$before" ] || { echo "$1: nothing acknowledged"; return 1; }
  verify "$1 (killed $victim)"
}

for r in $(seq 1 "$rounds"); do
  for kind in nats-leader nats-follower storage gateway; do
    round "round $r $kind" $kind
  done
done
# A read past the log is answered "behind" (each replica waits for it first,
# so this is checked once).
out=$(KOV_CLUSTER=$urls KOV_CLUSTER_MIN_SEQ=999999999 "$kovtool" lastupdate cluster:f0.kov 2>&1 || true)
case $out in *"behind sequence 999999999"*) ;; *) echo "a read past the log answered: $out"; exit 1 ;; esac
# The status view: every replica of every partition ready and not behind
# once all is flushed, and their digests agree.
status=$(KOV_CLUSTER=$urls "$kovtool" cluster status)
echo "$status"
[ "$(grep -c 'applied' <<<"$status")" -eq 12 ] || { echo "status does not list 3 replicas of 4 partitions"; exit 1; }
# (Digest marks keep arriving, so a replica may be a mark or two behind.)
! grep 'applied' <<<"$status" | grep -Eqv 'lag [0-4], ready' || { echo "a replica is behind or failed"; exit 1; }
! grep -q DIFFER <<<"$status" || { echo "the digest marks of identical replicas differ"; exit 1; }
grep -q 'replicas agree' <<<"$status" || { echo "no digest mark was recorded"; exit 1; }

load() { # count
  $tool load "$kovtool" "$acklog" $t0 $files "$1" "${gateways[@]}"
}
nport=${client_port[0]}

# Tune and resize through the log, applied under the file's definition
# digest: the same tune again (its digest is stale now) and a replica that
# applies both once more after its checkpoint was set back leave the file as
# it is, so the replicas stay identical.
outcomes() { # partition seq word: every replica answers the word
  local got
  got=$($tool outcome $nport "$1" "$2" 3)
  [ "$(grep -c " $2 $3" <<<"$got")" -eq 3 ] || { echo "outcome of $2: $got, not 3 x $3"; return 1; }
}
p1=$($tool partition f1.kov 4)
d1=$($tool digest $nport "$p1" f1.kov)
tune_seq=$($tool change $nport "$p1" f1.kov tune "$d1" --heartbeat v:50000 --minimum v:-5)
again_seq=$($tool change $nport "$p1" f1.kov tune "$d1" --heartbeat v:60000)
reset_seq=$($tool change $nport "$p1" f1.kov tune "$d1" --aberrant-reset v)
flush_all
outcomes "$p1" "$tune_seq" done
outcomes "$p1" "$again_seq" refused
outcomes "$p1" "$reset_seq" refused
d2=$($tool digest $nport "$p1" f1.kov)
[ "$d2" != "$d1" ] || { echo "tune left the definition digest as it was"; exit 1; }
resize_seq=$($tool change $nport "$p1" f1.kov resize "$d2" 1 3500)
load 40
flush_all
outcomes "$p1" "$resize_seq" done
for s in "${replicas[@]}"; do
  info=$("$kovtool" info "$work/$s/f1.kov")
  grep -q '^ds\[v\].minimal_heartbeat = 50000$' <<<"$info" && grep -q '^ds\[v\].min = -5' <<<"$info" &&
    grep -q '^rra\[1\].rows = 3500$' <<<"$info" || { echo "$s/f1.kov: tune or resize not applied"; exit 1; }
done
kill -9 "${pid[s2]}"
wait "${pid[s2]}" 2>/dev/null || true
sed -i "s/^seq .*/seq $((tune_seq - 1))/" "$work/s2/.cluster/p0$p1.state"
start_node s2 storage
load 40
verify "tune and resize, s2 redoing them" noreads
for seq in $tune_seq $resize_seq; do
  grep -Eq "seq $seq: (tune|resize) f1.kov refused: the definitions of f1.kov changed" "$work/s2.log" ||
    { echo "s2 did not meet message $seq again, or applied it twice"; exit 1; }
done

# A storage node stopped past the grace time is replaced: the spare s4
# takes a snapshot of every partition, catches up and joins reads (with s1
# and s3 stopped, it answers them alone); s2, started again, is no longer
# listed and lets go of its copy.
start_node s4 storage
kill -9 "${pid[s2]}"
wait "${pid[s2]}" 2>/dev/null || true
load 200 &
loader=$!
snapshots() { [ "$(grep -c 'snapshot of .* taken' "$work/$1.log")" -ge 4 ]; }
wait_for 90 snapshots s4
wait $loader
replicas=(s1 s3 s4)
verify "s2 replaced by s4" noreads
stop_node s1
stop_node s3
check_reads
start_node s1 storage
start_node s3 storage
start_node s2 storage
copy_gone() { ! find "$work/s2" -name '*.kov' | grep -q .; }
wait_for 30 copy_gone
echo "s2 was replaced by s4 and let go of its copy ($SECONDS s)"

# A replica whose checkpoint left the stream's retention takes a snapshot
# (the spare s2 stopped first, so that s3 is not replaced meanwhile).
stop_node s2
stop_node s3
$tool retain $nport 5
replayable=0
load 100
left() { $tool passed "${http_port[0]}" "$work/s3/.cluster"; }
wait_for 60 left
start_node s3 storage
wait_for 60 snapshots s3
load 40
verify "s3 resumed from a snapshot" noreads

# A damaged replica file is caught by the next digest mark.
printf 'XXXXXXXXXXXXXXXX' | dd of="$work/s3/f0.kov" bs=1 seek=3000 conv=notrunc status=none
differs() { KOV_CLUSTER=$urls "$kovtool" cluster status | grep 'replicas DIFFER' | grep -q 's3 \]'; }
wait_for 30 differs
echo "the damaged copy on s3 shows in the digest marks"
echo "cluster test passed ($SECONDS s)"
