#!/usr/bin/env bash
# Makes the reference images in examples/: fills a database with three
# days of five-minute readings (a temperature, a load, two traffic
# counters and a request rate spanning four decades) at fixed times, and
# draws four graphs of it with kovtool:
#   demo.png     two days of temperature with its forecast band, and load
#   stacked.png  a day of inbound and outbound traffic as stacked areas
#   log.png      request rates on a logarithmic axis
#   dark.png     the temperature on a dark colour theme
#
#     examples/make_examples.sh [build-dir]     (default: build)
#
# The programs are taken from the build directory (ninja kovtool kovupdate).
# Times are fixed and shown in UTC, so the images are the same on every run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
tool="$build/src/kovtool"
update="$build/src/kovupdate"
for p in "$tool" "$update"; do
  [ -x "$p" ] || { echo "missing $p: build kovtool and kovupdate first" >&2; exit 1; }
done
export TZ=UTC LC_ALL=C.UTF-8

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
db="$work/examples.kov"

end=1700006400 # 2023-11-15 00:00 UTC
days=3
start=$((end - days * 86400))

"$tool" create "$db" --start "$start" --step 300 \
  DS:temp:GAUGE:600:-40:80 DS:load:GAUGE:600:0:U \
  DS:in:COUNTER:600:0:U DS:out:COUNTER:600:0:U DS:req:GAUGE:600:0:U \
  RRA:AVERAGE:0.5:1:1152 RRA:AVERAGE:0.5:12:720 RRA:MAX:0.5:12:720 \
  RRA:HWPREDICT:1152:0.2:0.05:288

awk -v start="$start" -v n=$((days * 288)) 'BEGIN {
  pi = atan2(0, -1); srand(7); bin = 0; bout = 0
  for (i = 1; i <= n; i++) {
    t = start + i * 300
    day = 2 * pi * i / 288
    temp = 18 + 6 * sin(day - pi / 2) + rand() * 0.8
    if (i > n - 36 && i < n - 24) temp += 9            # an anomaly for the forecast
    load = 1.2 + 0.9 * sin(day) + rand() * 0.3
    bin += int(300 * (3.0e6 + 2.2e6 * sin(day + 1) + rand() * 4e5))
    bout += int(300 * (1.1e6 + 0.8e6 * sin(day + 1.4) + rand() * 2e5))
    req = exp(log(10) * (1.5 + 1.6 * (1 + sin(day - 1)) + rand() * 0.3))
    if (i % 288 > 100 && i % 288 < 110) req = "U"       # a collector outage
    printf "%d:%.2f:%.3f:%.0f:%.0f:%s\n", t, temp, load, bin, bout, req
  }
}' | xargs -n 96 "$update" "$db"

"$tool" graph "$here/demo.png" --start end-2d --end "$end" --width 800 --height 250 \
  --title "Server room, last two days" --vertical-label "°C / load" \
  "DEF:temp=$db:temp:AVERAGE" "DEF:load=$db:load:AVERAGE" \
  "DEF:pred=$db:temp:HWPREDICT" "DEF:dev=$db:temp:DEVPREDICT" "DEF:fail=$db:temp:FAILURES" \
  "CDEF:upper=pred,dev,2,*,+" "CDEF:lower=pred,dev,2,*,-" "CDEF:band=upper,lower,-" \
  "TICK:fail#ffd0d0:1.0:Forecast failure" \
  "LINE1:lower#00000000" "AREA:band#a0c8f080:Expected band:STACK" \
  "LINE2:temp#d04010:Temperature" "LINE1:load#208020:Load\\l" \
  "GPRINT:temp:AVERAGE:avg %5.1lf °C" "GPRINT:temp:MAX:max %5.1lf °C" \
  "GPRINT:load:LAST:load now %4.2lf\\l" >/dev/null

"$tool" graph "$here/stacked.png" --start end-1d --end "$end" --width 600 --height 200 \
  --title "Uplink traffic, one day" --vertical-label "bits per second" --lower-limit 0 \
  "DEF:in=$db:in:AVERAGE" "DEF:out=$db:out:AVERAGE" \
  "CDEF:inb=in,8,*" "CDEF:outb=out,8,*" "CDEF:total=inb,outb,+" \
  "VDEF:inmax=inb,MAXIMUM" "VDEF:inavg=inb,AVERAGE" "VDEF:outmax=outb,MAXIMUM" \
  "VDEF:outavg=outb,AVERAGE" "VDEF:p95=total,95,PERCENT" \
  "AREA:inb#4a90d9:Inbound " "GPRINT:inavg:avg %6.2lf %sb/s" "GPRINT:inmax:max %6.2lf %sb/s\\l" \
  "AREA:outb#f5a623:Outbound:STACK" "GPRINT:outavg:avg %6.2lf %sb/s" \
  "GPRINT:outmax:max %6.2lf %sb/s\\l" \
  "LINE1:total#303030" "HRULE:p95#c00000:95th percentile of the total:dashes=4,2" \
  "GPRINT:p95:%6.2lf %sb/s\\l" >/dev/null

"$tool" graph "$here/log.png" --start end-3d --end "$end" --width 600 --height 220 \
  --title "Requests per second (logarithmic)" --logarithmic --units-exponent 0 \
  "DEF:req=$db:req:AVERAGE" "DEF:peak=$db:req:MAX" \
  "CDEF:gap=req,UN,INF,UNKN,IF" "VDEF:top=peak,MAXIMUM" "VDEF:low=req,MINIMUM" \
  "AREA:gap#dcdcdc:no data" "LINE1:peak#b0b0ff:hourly peak" "LINE2:req#3030c0:average\\l" \
  "GPRINT:low:lowest %.1lf/s" "GPRINT:top:highest %.0lf/s" \
  "GPRINT:top:at %a %H\\:%M\\l:strftime" >/dev/null

"$tool" graph "$here/dark.png" --start end-1d --end "$end" --width 600 --height 200 \
  --title "Temperature, one day" --vertical-label "°C" --slope-mode \
  --color BACK#1e1f26 --color CANVAS#272935 --color SHADEA#1e1f26 --color SHADEB#1e1f26 \
  --color FONT#d8dae5 --color AXIS#8a8fa8 --color ARROW#8a8fa8 --color FRAME#8a8fa8 \
  --color GRID#ffffff20 --color MGRID#ffffff40 \
  "DEF:temp=$db:temp:AVERAGE" "VDEF:tmax=temp,MAXIMUM" "VDEF:tmin=temp,MINIMUM" \
  "VDEF:tlast=temp,LAST" \
  "AREA:temp#ff8c4240" "LINE2:temp#ff8c42:Temperature" \
  "GPRINT:tmin:min %4.1lf °C" "GPRINT:tmax:max %4.1lf °C" "GPRINT:tlast:now %4.1lf °C\\l" \
  "VRULE:tmax#ffd166:maximum:dashes" >/dev/null

echo "wrote demo.png stacked.png log.png dark.png in $here"
