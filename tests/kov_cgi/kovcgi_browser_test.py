#!/usr/bin/env python3
"""Serves examples/dashboard.html with kovcgi through lighttpd and loads it
in a headless browser.

A database of two days of five-minute readings is made with kovtool create
and kovupdate; lighttpd runs on a free loopback port with its own config
file and document root in a temporary directory, mod_cgi handing .html
pages to kovcgi.  The page and its images are fetched over HTTP (header,
PRINT values, IMG sizes against the PNG headers, hostile request values),
then the page is loaded in headless Chromium and the sizes its inline
script reports for the loaded images are read from the DOM.

    kovcgi_browser_test.py KOVCGI KOVTOOL KOVUPDATE EXAMPLES_DIR

Exit status 0: passed, 1: failed, 77: skipped (the browser cannot start).
With KOVTEST_SCREENSHOT=file.png a screenshot of the page is saved too.
"""
import html
import math
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
STEP = 300
DAYS = 2


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_group(proc):
    """Ends a process started in its own session, with all it started."""
    if proc is None:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            break
        try:
            proc.wait(timeout=5)
            break
        except subprocess.TimeoutExpired:
            pass
    # Children of the group may outlive its leader for a moment.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def readings(start):
    """Two days of readings: load a daily sine from 1.0 to 2.5 around 1.75,
    temperature a daily sine from 17.0 to 23.0 (its last reading away from
    both ends)."""
    rows = []
    for i in range(1, DAYS * 86400 // STEP + 1):
        phase = 2 * math.pi * i / (86400 // STEP)
        load = 1.75 + 0.75 * math.sin(phase)
        temp = 20.0 + 3.0 * math.sin(phase + 1)
        rows.append("%d:%.3f:%.2f" % (start + i * STEP, load, temp))
    return rows


def make_database(kovtool, kovupdate, path):
    end = int(time.time()) // STEP * STEP
    start = end - DAYS * 86400
    subprocess.run([kovtool, "create", path, "--start", str(start), "--step", str(STEP),
                    "DS:load:GAUGE:600:0:U", "DS:temp:GAUGE:600:-40:80",
                    "RRA:AVERAGE:0.5:1:2100", "RRA:AVERAGE:0.5:12:400"], check=True)
    rows = readings(start)
    for k in range(0, len(rows), 200):
        subprocess.run([kovupdate, path] + rows[k:k + 200], check=True)
    return rows[-1]


def start_server(tmp, root, kovcgi, db):
    """lighttpd on a free loopback port; a few ports are tried in case one
    is taken between choosing and binding it."""
    for _ in range(5):
        port = free_port()
        conf = os.path.join(tmp, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write('server.document-root = "%s"\n' % root)
            f.write('server.bind = "127.0.0.1"\n')
            f.write("server.port = %d\n" % port)
            f.write('server.errorlog = "%s"\n' % os.path.join(tmp, "error.log"))
            f.write('server.modules = ("mod_setenv", "mod_cgi")\n')
            f.write('mimetype.assign = (".png" => "image/png")\n')
            f.write('cgi.assign = (".html" => "%s")\n' % kovcgi)
            f.write('setenv.add-environment = ("KOV_DB" => "%s", "TZ" => "UTC")\n' % db)
        proc = subprocess.Popen(["lighttpd", "-D", "-f", conf], start_new_session=True,
                                stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
            except OSError:
                time.sleep(0.05)
                continue
            # Whoever answered, it is ours only if lighttpd is still running.
            time.sleep(0.1)
            if proc.poll() is None:
                return proc, port
        stop_group(proc)
    raise Failure("lighttpd did not start: " + read(os.path.join(tmp, "error.log")))


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=20) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def images(page):
    """(src, width, height) of every IMG element GRAPH wrote."""
    return [(m[0], int(m[1]), int(m[2])) for m in
            re.findall(r'<IMG SRC="([^"]*)" WIDTH="(\d+)" HEIGHT="(\d+)">', page)]


def cell(page, ident):
    m = re.search(r'<td id="%s">([^<]*)</td>' % ident, page)
    return m.group(1) if m else None


def png_size(data):
    check(data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", "not a PNG image")
    return struct.unpack(">II", data[16:24])


def check_page(base, span, label):
    url = base + "/dashboard.html" + ("?span=" + span if span else "")
    status, headers, body = fetch(url)
    check(status == 200, "%s: status %d" % (url, status))
    check(headers["Content-Type"] == "text/html", "%s: content type" % url)
    check(int(headers["Content-Length"]) == len(body), "%s: Content-Length" % url)
    check(headers["Refresh"] == "300" and headers["Expires"], "%s: GOODFOR lines" % url)
    page = body.decode()
    check("[ERROR" not in page, "%s: error in page: %s" % (url, page))
    check("<KOV::" not in page, "%s: tag left in page" % url)
    check("<h1>Server room, %s</h1>" % label in page, "%s: heading" % url)
    imgs = images(page)
    check([i[0] for i in imgs] == ["./load.png", "./temp.png"], "%s: images %s" % (url, imgs))
    for src, width, height in imgs:
        status, headers, data = fetch(base + "/" + src[2:])
        check(status == 200 and headers["Content-Type"] == "image/png", "%s: status" % src)
        check(png_size(data) == (width, height),
              "%s: PNG is %s, page announces %dx%d" % (src, png_size(data), width, height))
    return page, imgs


def browser_dom(url, tmp, screenshot=None):
    """The DOM after load as headless Chromium sees it, or None when the
    browser cannot start (the reason is printed)."""
    chromium = "/usr/bin/chromium"
    if not os.access(chromium, os.X_OK):
        print("SKIPPED: %s is not installed (scripts/setup-deps.sh installs it)" % chromium)
        return None
    profile = tempfile.mkdtemp(dir=tmp, prefix="profile-")
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home, XDG_CACHE_HOME=home)
    cmd = [chromium, "--headless", "--disable-gpu", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--disable-quic", "--disable-dev-shm-usage", "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        cmd.append("--no-sandbox")
    cmd += ["--screenshot=" + screenshot, "--window-size=800,1100"] if screenshot \
        else ["--dump-dom"]
    proc = subprocess.Popen(cmd + [url], start_new_session=True, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        stop_group(proc)
        raise Failure("chromium did not finish within 60 seconds")
    finally:
        stop_group(proc)
    if screenshot:
        check(proc.returncode == 0 and os.path.exists(screenshot), "screenshot failed")
        return ""
    dom = out.decode(errors="replace")
    if proc.returncode != 0 or "<html" not in dom:
        print("SKIPPED: chromium could not start (status %d):\n%s"
              % (proc.returncode, err.decode(errors="replace")[-2000:]))
        return None
    return dom


def run(kovcgi, kovtool, kovupdate, examples, tmp):
    root = os.path.join(tmp, "www")
    os.mkdir(root)
    shutil.copy(os.path.join(examples, "dashboard.html"), root)
    db = os.path.join(tmp, "data", "server.kov")
    os.mkdir(os.path.dirname(db))
    last = make_database(kovtool, kovupdate, db)
    server = None
    try:
        server, port = start_server(tmp, root, kovcgi, db)
        base = "http://127.0.0.1:%d" % port

        # One day is one whole period of both sines: exact PRINT values.
        page, imgs = check_page(base, None, "the last day")
        got = [cell(page, i) for i in ("avg-load", "max-load", "last-temp", "min-temp")]
        want = ["1.75", "2.50", "%.1f °C" % float(last.split(":")[2]), "17.0 °C"]
        check(got == want, "PRINT values %s, expected %s" % (got, want))
        stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(int(last.split(":")[0])))
        check("<p>Last reading: %s</p>" % stamp in page, "no last reading %s in page" % stamp)
        check_page(base, "6h", "the last 6 hours")

        # A span outside the template's list draws nothing; no markup, file
        # name or option gets through.
        for span in ("..%2F..%2Fetc%2Fpasswd", "%3Cb%3E", "1d+--imginfo+%25s"):
            status, _, body = fetch(base + "/dashboard.html?span=" + span)
            text = body.decode()
            check(status == 200 and "[ERROR" in text and not images(text) and "<b>" not in text,
                  "span=%s: %s" % (span, text))
        check(sorted(os.listdir(root)) == ["dashboard.html", "load.png", "temp.png"],
              "files in the document root: %s" % os.listdir(root))

        # The default page again, so the images on disk are the ones it announces.
        page, imgs = check_page(base, "1d", "the last day")
        dom = browser_dom(base + "/dashboard.html?span=1d", tmp)
        if dom is None:
            return SKIP
        m = re.search(r'<p id="imgcheck">([^<]*)</p>', dom)
        check(m is not None, "no image line in the DOM:\n" + dom)
        shown = html.unescape(m.group(1))
        want = "; ".join("%s %dx%d announced %dx%d" % (s, w, h, w, h) for s, w, h in imgs)
        check(shown == want, "the browser loaded [%s], the page announces [%s]" % (shown, want))
        if os.environ.get("KOVTEST_SCREENSHOT"):
            browser_dom(base + "/dashboard.html?span=1d", tmp,
                        os.path.abspath(os.environ["KOVTEST_SCREENSHOT"]))
        return 0
    finally:
        stop_group(server)


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 1
    kovcgi, kovtool, kovupdate, examples = (os.path.abspath(a) for a in sys.argv[1:])
    if shutil.which("lighttpd") is None:
        print("FAIL: lighttpd is not installed (scripts/setup-deps.sh installs it)")
        return 1
    tmp = tempfile.mkdtemp(prefix="kovcgi-browser-")
    os.chmod(tmp, 0o755)
    try:
        status = run(kovcgi, kovtool, kovupdate, examples, tmp)
        if status == 0:
            print("passed")
        return status
    except (Failure, subprocess.CalledProcessError) as e:
        print("FAIL:", e)
        print(read(os.path.join(tmp, "error.log")))
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
