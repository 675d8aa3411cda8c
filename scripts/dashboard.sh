#!/usr/bin/env bash
# A live dashboard of this host in one command: builds what is missing,
# starts kovcached (journal and socket under the run directory), kovcollect
# recording this host through it, and lighttpd serving examples/host.html
# with kovcgi on a free 127.0.0.1 port, then prints the page's URL.
#
#   scripts/dashboard.sh [--step seconds] [--port port]   start
#   scripts/dashboard.sh stop                             stop what it started
#
# Everything lives in the run directory (KOV_DASHBOARD_DIR, default
# dashboard-run/ in the repository): data/ (one .kov file per subject),
# journal/, www/ (the page and its images), the pid files, the logs and
# lighttpd.conf.  The programs come from KOV_BUILD_DIR (default build/).
# stop ends exactly the three processes named by the pid files.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
run="${KOV_DASHBOARD_DIR:-$repo/dashboard-run}"
build="${KOV_BUILD_DIR:-$repo/build}"
kovcached="$build/src/kov_daemon/kovcached"
kovcollect="$build/src/kovcollect"
kovcgi="$build/src/kovcgi"

die() {
  echo "dashboard.sh: $*" >&2
  exit 1
}

# Stops the process a pid file names, if it is still the program that
# wrote it (a reused pid is left alone), and removes the file.
stop_one() { # name pidfile
  local name=$1 file=$2 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file" 2>/dev/null || true)
  if [[ "$pid" =~ ^[0-9]+$ ]] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "dashboard.sh: $name ($pid) did not stop; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
    echo "stopped $name ($pid)"
  fi
  rm -f "$file"
}

running() { # name pidfile
  local pid
  [ -f "$2" ] || return 1
  pid=$(cat "$2" 2>/dev/null || true)
  [[ "$pid" =~ ^[0-9]+$ ]] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$1" ]
}

if [ "${1:-}" = stop ]; then
  stop_one lighttpd "$run/lighttpd.pid"
  stop_one kovcollect "$run/kovcollect.pid"
  stop_one kovcached "$run/kovcached.pid"
  exit 0
fi

step=10
port=
while [ $# -gt 0 ]; do
  case "$1" in
    --step) step=${2:?--step needs seconds}; shift 2 ;;
    --port) port=${2:?--port needs a number}; shift 2 ;;
    start) shift ;;
    *) die "unknown argument '$1' (usage: dashboard.sh [--step seconds] [--port port] | stop)" ;;
  esac
done
[[ "$step" =~ ^[1-9][0-9]*$ ]] || die "invalid step '$step'"

if running lighttpd "$run/lighttpd.pid"; then
  echo "already running: $(cat "$run/url")"
  exit 0
fi

# ---- build what is missing -------------------------------------------------
if ! command -v lighttpd >/dev/null || [ ! -x "$kovcached" ] || [ ! -x "$kovcollect" ] ||
   [ ! -x "$kovcgi" ]; then
  "$repo/scripts/setup-deps.sh"
  mkdir -p "$build"
  if ! { [ -f "$build/build.ninja" ] ||
         cmake -G Ninja -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo; } \
       >"$build/dashboard-build.log" 2>&1 ||
     ! cmake --build "$build" -j "$(nproc)" --target kovcached kovcollect kovcgi kovtool \
       >>"$build/dashboard-build.log" 2>&1; then
    cat "$build/dashboard-build.log" >&2
    die "the build failed"
  fi
fi

mkdir -p "$run/data" "$run/journal" "$run/www"
run="$(cd "$run" && pwd)"
cp "$repo/examples/host.html" "$run/www/host.html"
sock="$run/kovcached.sock"
address="unix:$sock"

# ---- what to show: the interface of the default route, the disk that
# holds the root file system (else the first disk), the root file system.
net=$(awk 'NR > 1 && $2 == "00000000" { print $1; exit }' /proc/net/route 2>/dev/null || true)
[ -n "$net" ] || net=$(awk -F: 'NR > 2 { gsub(/ /, "", $1); if ($1 != "lo") { print $1; exit } }' /proc/net/dev)
[ -n "$net" ] || net=lo
disk=
rootdev=$(awk '$2 == "/" { d = $1 } END { print d }' /proc/mounts)
for b in /sys/block/*; do
  name=${b##*/}
  case "$name" in loop* | ram* | zram*) continue ;; esac
  [ -n "$disk" ] || disk=$name
  if [ "/dev/$name" = "$rootdev" ] || [ -e "$b/${rootdev##*/}" ]; then disk=$name; break; fi
done
[ -n "$disk" ] || disk=none

# ---- kovcached, then kovcollect through it ---------------------------------
stop_one kovcollect "$run/kovcollect.pid"
stop_one kovcached "$run/kovcached.pid"
rm -f "$sock"
"$kovcached" -p "$run/kovcached.pid" -j "$run/journal" -b "$run/data" -F -l "$address" \
  2>"$run/kovcached.log" || die "kovcached did not start: $(cat "$run/kovcached.log")"
for _ in $(seq 100); do
  [ -S "$sock" ] && running kovcached "$run/kovcached.pid" && break
  sleep 0.1
done
[ -S "$sock" ] || die "kovcached did not open $sock"

"$kovcollect" --step "$step" --daemon "$address" "$run/data" </dev/null \
  >"$run/kovcollect.log" 2>&1 &
echo $! >"$run/kovcollect.pid"
for _ in $(seq 100); do
  [ -f "$run/data/cpu.kov" ] && break
  sleep 0.1
done
[ -f "$run/data/cpu.kov" ] || die "kovcollect made no file: $(cat "$run/kovcollect.log")"

# ---- lighttpd with kovcgi on a free loopback port ---------------------------
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
started=
for _ in 1 2 3 4 5; do
  p=${port:-$(free_port)}
  cat >"$run/lighttpd.conf" <<CONF
server.document-root = "$run/www"
server.bind = "127.0.0.1"
server.port = $p
server.pid-file = "$run/lighttpd.pid"
server.errorlog = "$run/lighttpd.log"
server.modules = ("mod_setenv", "mod_cgi")
mimetype.assign = (".png" => "image/png", ".html" => "text/html")
cgi.assign = (".html" => "$kovcgi")
setenv.add-environment = ("KOV_DIR" => "$run/data", "KOV_STEP" => "$step",
  "KOV_NET" => "$net", "KOV_DISK" => "$disk", "KOV_FS" => "_", "KOV_MOUNT" => "/",
  "KOV_HOST" => "$(cat /proc/sys/kernel/hostname 2>/dev/null || echo localhost)", "KOVCACHED_ADDRESS" => "$address")
CONF
  rm -f "$run/lighttpd.pid"
  if lighttpd -f "$run/lighttpd.conf" 2>>"$run/lighttpd.log"; then
    for _ in $(seq 50); do
      running lighttpd "$run/lighttpd.pid" && python3 -c 'import socket, sys
socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()' "$p" 2>/dev/null &&
        { started=$p; break; }
      sleep 0.1
    done
  fi
  [ -n "$started" ] && break
  stop_one lighttpd "$run/lighttpd.pid"
  [ -z "$port" ] || break
done
[ -n "$started" ] || die "lighttpd did not start: $(tail -5 "$run/lighttpd.log" 2>/dev/null)"

url="http://127.0.0.1:$started/host.html"
echo "$url" >"$run/url"
echo "kovcached, kovcollect (every $step s: $net, $disk, /) and lighttpd are running in $run"
echo "$url"
