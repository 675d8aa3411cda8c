#!/usr/bin/env bash
# Serves a kovcgi template through a real web server (python3's CGI
# handler on a free loopback port) and fetches it over HTTP.
#   kovcgi_httpd_test.sh path/to/kovcgi
set -euo pipefail
kovcgi=$(readlink -f "$1")
if ! python3 -c 'import http.server; http.server.CGIHTTPRequestHandler' 2>/dev/null; then
  echo "python3 CGI handler not available; skipped"
  exit 0
fi

dir=$(mktemp -d)
chmod 755 "$dir" # the handler runs scripts as nobody when started as root
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir "$dir/cgi-bin"
printf '#!%s\n<KOV::CV x>\n' "$kovcgi" >"$dir/cgi-bin/page.cgi"
printf '#!%s\n[<KOV::CV a>|<KOV::CV b>]\n' "$kovcgi" >"$dir/cgi-bin/form.cgi"
chmod +x "$dir/cgi-bin/page.cgi" "$dir/cgi-bin/form.cgi"

(cd "$dir" && exec python3 -u -W ignore -m http.server --cgi --bind 127.0.0.1 0 \
   >"$dir/server.log" 2>&1) &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$dir/server.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "server did not start"; cat "$dir/server.log"; exit 1; }

fetch() { # url [post body]: prints the status, Content-Length and the body
  python3 - "$@" <<'PY'
import sys, urllib.request
data = sys.argv[2].encode() if len(sys.argv) > 2 else None
with urllib.request.urlopen(sys.argv[1], data=data, timeout=10) as r:
    body = r.read()
    sys.stdout.write("%d %s %s|%s" % (r.status, r.headers["Content-Type"],
                     r.headers["Content-Length"], body.decode()))
PY
}

fail=0
check() { # name expected actual
  if [ "$2" != "$3" ]; then
    echo "FAIL $1: expected [$2] got [$3]"
    fail=1
  fi
}
check get "$(printf '200 text/html 5|a_b_\n')" \
  "$(fetch "http://127.0.0.1:$port/cgi-bin/page.cgi?x=a%3Cb%3E")"
check post "$(printf '200 text/html 10|[1 2|x+y]\n')" \
  "$(fetch "http://127.0.0.1:$port/cgi-bin/form.cgi" 'a=1+2&b=x%2By')"
[ $fail = 0 ] || cat "$dir/server.log"
exit $fail
