#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds kov, and runs it on a built-in
# example: a database of three days of five-minute readings from a
# temperature gauge, a load gauge and a traffic counter, with a daily
# Holt-Winters forecast of the temperature, fed with kovupdate, read back
# with kovtool and drawn as a PNG graph.  Everything lands in demo-out/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh
mkdir -p build
if ! { cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build build -j "$(nproc)" --target kovtool kovupdate; } >build/demo-build.log 2>&1; then
  cat build/demo-build.log
  exit 1
fi

tool=build/src/kovtool
update=build/src/kovupdate
out=demo-out
rm -rf "$out"
mkdir -p "$out"
db="$out/demo.kov"

days=3
end=$(( $(date +%s) / 300 * 300 ))
start=$(( end - days * 86400 ))

echo "== create $db"
"$tool" create "$db" --start "$start" --step 300 \
  DS:temp:GAUGE:600:-40:80 DS:load:GAUGE:600:0:U DS:bytes:COUNTER:600:0:U \
  RRA:AVERAGE:0.5:1:1152 RRA:AVERAGE:0.5:12:720 RRA:MAX:0.5:12:720 RRA:MIN:0.5:12:720 \
  RRA:HWPREDICT:1152:0.2:0.05:288

echo "== feed $days days of readings (a daily pattern, in batches of 96)"
awk -v start="$start" -v n=$(( days * 288 )) 'BEGIN {
  pi = atan2(0, -1); bytes = 0; srand(42)
  for (i = 1; i <= n; i++) {
    t = start + i * 300
    day = 2 * pi * i / 288
    temp = 18 + 6 * sin(day - pi / 2) + rand() * 0.8
    load = 1.2 + 0.9 * sin(day) + rand() * 0.3
    if (i > n - 36 && i < n - 24) temp += 9        # an anomaly the forecast flags
    bytes += int(300 * (4000 + 3000 * sin(day + 1) + rand() * 500))
    printf "%d:%.2f:%.3f:%d\n", t, temp, load, bytes
  }
}' | xargs -n 96 "$update" "$db"

echo "== info (the first lines)"
"$tool" info "$db" | head -14
echo "== lastupdate"
"$tool" lastupdate "$db"
echo "== fetch the last hour of five-minute averages"
"$tool" fetch "$db" AVERAGE --start end-1h --end "$end"
echo "== oldest row of the hourly archive, newest row"
"$tool" first "$db" --rraindex 1
"$tool" last "$db"
echo "== dump to XML and restore into a copy"
"$tool" dump "$db" "$out/demo.xml"
"$tool" restore "$out/demo.xml" "$out/copy.kov"
cmp <("$tool" dump "$db") <("$tool" dump "$out/copy.kov") && echo "the copy dumps identically"

echo "== graph of the last two days"
"$tool" graph "$out/demo.png" --start end-2d --end "$end" --width 800 --height 250 \
  --title "Server room, last two days" --vertical-label "°C / load" \
  "DEF:temp=$db:temp:AVERAGE" "DEF:load=$db:load:AVERAGE" \
  "DEF:pred=$db:temp:HWPREDICT" "DEF:dev=$db:temp:DEVPREDICT" "DEF:fail=$db:temp:FAILURES" \
  "CDEF:upper=pred,dev,2,*,+" "CDEF:lower=pred,dev,2,*,-" "CDEF:band=upper,lower,-" \
  "TICK:fail#ffd0d0:1.0:Forecast failure" \
  "LINE1:lower#00000000" "AREA:band#a0c8f080::STACK" \
  "LINE2:temp#d04010:Temperature" "LINE1:load#208020:Load\\l" \
  "GPRINT:temp:AVERAGE:avg %5.1lf °C" "GPRINT:temp:MAX:max %5.1lf °C" \
  "GPRINT:load:LAST:load now %4.2lf\\l"
echo "done: files in $out/ (the graph is $out/demo.png)"
