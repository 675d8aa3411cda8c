#!/usr/bin/env python3
"""Brings up the host dashboard with scripts/dashboard.sh, as a user would,
and checks it over HTTP and in headless Chromium.

scripts/dashboard.sh starts kovcached, kovcollect (here every second) and
lighttpd with kovcgi in a private run directory.  The test waits for two
collection steps and checks that the newest row is no older than two
steps, that every image of the page loads at the size its IMG element
announces (all graphs the same outer size), and that the browser sees the
same.  A screenshot of the page is saved.  Then it stops the collector by
its pid file and compares the figures the page prints (CPU busy percent,
memory used) with kovtool fetch of the same files, and finally
`dashboard.sh stop` must end exactly the three processes it started.

    dashboard_test.py REPO_DIR BUILD_DIR SCREENSHOT.png

Exit status 0: passed, 1: failed, 77: skipped (the browser cannot start).
"""
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kov_cgi"))
from kovcgi_browser_test import (SKIP, Failure, browser_dom, check, fetch, images,  # noqa: E402
                                 png_size, read)

GRAPHS = ["cpu", "memory", "load", "network", "disk", "diskops", "filesystem"]


def wait_for(what, cond, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.1)
    raise Failure("timed out waiting for " + what)


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


class Tool:
    def __init__(self, build, address):
        self.path = os.path.join(build, "src", "kovtool")
        self.address = address

    def fetch(self, file, seconds):
        """The rows (time, {name: value}) of the last seconds at the
        collection step, through the daemon (which writes them out first)."""
        out = subprocess.run([self.path, "fetch", file, "AVERAGE", "-r", "1", "-s",
                              "end-%d" % seconds, "-e", "now", "--daemon", self.address],
                             check=True, capture_output=True, text=True).stdout
        lines = out.splitlines()
        names = lines[0].split()
        rows = []
        for line in lines[2:]:
            t, values = line.split(":")
            rows.append((int(t), dict(zip(names, (float(v) for v in values.split())))))
        return rows


def newest(rows, name):
    known = [(t, v[name]) for t, v in rows if not math.isnan(v[name])]
    return known[-1] if known else (None, None)


def binary(value):
    """value formatted as the page's "%.2lf %sB" with --base 1024."""
    e = 0
    while e < 6 and abs(value) >= 1024.0 ** (e + 1):
        e += 1
    return "%.2f %sB" % (value / 1024.0 ** e, ["", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"][e])


def cell(page, ident):
    m = re.search(r'<td id="%s">([^<]*)</td>' % ident, page)
    check(m is not None, "no %s on the page" % ident)
    return m.group(1)


def check_page(url):
    status, headers, body = fetch(url)
    check(status == 200, "page status %d" % status)
    check(headers["Refresh"] == "1", "the page does not reload at the step: %s" % headers["Refresh"])
    page = body.decode()
    check("[ERROR" not in page and "<KOV::" not in page, "page:\n" + page)
    imgs = images(page)
    check([src for src, _, _ in imgs] == ["./figures.png"] + ["./%s.png" % g for g in GRAPHS],
          "images %s" % imgs)
    for src, width, height in imgs:
        if src != "./figures.png":
            check((width, height) == (540, 220), "%s is %dx%d" % (src, width, height))
        status, headers, data = fetch(url.rsplit("/", 1)[0] + "/" + src[2:])
        check(status == 200 and headers["Content-Type"] == "image/png", "%s: status" % src)
        check(png_size(data) == (width, height),
              "%s: PNG is %s, page announces %dx%d" % (src, png_size(data), width, height))
    return page, imgs


def run(repo, build, screenshot, tmp):
    run_dir = os.path.join(tmp, "run")
    env = dict(os.environ, KOV_DASHBOARD_DIR=run_dir, KOV_BUILD_DIR=build)
    env.pop("KOVCACHED_ADDRESS", None)
    script = os.path.join(repo, "scripts", "dashboard.sh")
    try:
        out = subprocess.run(["bash", script, "--step", "1"], env=env, capture_output=True,
                             text=True, timeout=90, stdin=subprocess.DEVNULL)
        check(out.returncode == 0, "dashboard.sh failed:\n%s%s" % (out.stdout, out.stderr))
        url = out.stdout.strip().splitlines()[-1]
        check(re.fullmatch(r"http://127\.0\.0\.1:\d+/host\.html", url) is not None, "URL " + url)
        pids = {name: int(read(os.path.join(run_dir, name + ".pid")))
                for name in ("kovcached", "kovcollect", "lighttpd")}
        for name, pid in pids.items():
            check(read("/proc/%d/comm" % pid).strip() == name, "%s is not running" % name)

        data = os.path.join(run_dir, "data")
        tool = Tool(build, "unix:" + os.path.join(run_dir, "kovcached.sock"))
        cpu, memory = os.path.join(data, "cpu.kov"), os.path.join(data, "memory.kov")
        first = wait_for("a first row", lambda: newest(tool.fetch(cpu, 30), "idle")[0])
        wait_for("two collection steps", lambda: (newest(tool.fetch(cpu, 30), "idle")[0] or 0)
                 >= first + 2)
        now = int(time.time())
        latest = newest(tool.fetch(cpu, 30), "idle")[0]
        check(now - latest <= 2, "the newest row is %d s old" % (now - latest))
        for name in ["load.kov", "fs-_.kov"]:
            check(os.path.exists(os.path.join(data, name)), name + " was not made")

        # Every span draws all graphs; a span outside the list draws none.
        for span in ("1d", "1w", "1m", "1y"):
            check_page(url + "?span=" + span)
        for span in ("..%2F..%2Fetc%2Fpasswd", "1h+--imginfo+%25s"):
            status, _, body = fetch(url + "?span=" + span)
            text = body.decode()
            check(status == 200 and "[ERROR" in text and len(images(text)) == 1,
                  "span=%s: %s" % (span, text))

        page, imgs = check_page(url)
        dom = browser_dom(url, tmp)
        if dom is None:
            return SKIP
        m = re.search(r'<p id="imgcheck">([^<]*)</p>', dom)
        check(m is not None, "no image line in the DOM:\n" + dom)
        want = "; ".join("%s %dx%d announced %dx%d" % (s, w, h, w, h) for s, w, h in imgs)
        check(m.group(1) == want, "the browser loaded [%s], the page announces [%s]"
              % (m.group(1), want))
        if os.path.exists(screenshot):
            os.remove(screenshot)
        browser_dom(url, tmp, screenshot)

        # With the collector stopped, the page's figures and kovtool agree.
        os.kill(pids["kovcollect"], signal.SIGTERM)
        wait_for("kovcollect to stop", lambda: not alive(pids["kovcollect"]), 10)
        page, _ = check_page(url)
        rows = tool.fetch(cpu, 120)
        t, idle = newest(rows, "idle")
        values = dict(rows)[t]
        busy = sum(v for k, v in values.items() if k != "idle")
        want_cpu = "%.1f %%" % (100 * busy / (busy + idle))
        check(cell(page, "cpu-busy") == want_cpu,
              "CPU busy on the page %s, from fetch %s" % (cell(page, "cpu-busy"), want_cpu))
        want_mem = binary(newest(tool.fetch(memory, 120), "used")[1])
        check(cell(page, "mem-used") == want_mem,
              "memory used on the page %s, from fetch %s" % (cell(page, "mem-used"), want_mem))
        check(cell(page, "as-of") == time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t)),
              "as of %s, newest row %d" % (cell(page, "as-of"), t))

        out = subprocess.run(["bash", script, "stop"], env=env, capture_output=True, text=True,
                             timeout=60)
        check(out.returncode == 0, "dashboard.sh stop failed:\n" + out.stderr)
        for name, pid in pids.items():
            check(not alive(pid), "%s (%d) still runs after stop" % (name, pid))
            check(not os.path.exists(os.path.join(run_dir, name + ".pid")),
                  name + ".pid is left")
        return 0
    finally:
        subprocess.run(["bash", script, "stop"], env=env, capture_output=True, timeout=60)


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 1
    repo, build, screenshot = (os.path.abspath(a) for a in sys.argv[1:])
    if shutil.which("lighttpd") is None:
        print("FAIL: lighttpd is not installed (scripts/setup-deps.sh installs it)")
        return 1
    tmp = tempfile.mkdtemp(prefix="kov-dashboard-")
    os.chmod(tmp, 0o755)
    try:
        status = run(repo, build, screenshot, tmp)
        if status == 0:
            print("passed; screenshot in " + screenshot)
        return status
    except (Failure, subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        print("FAIL:", e)
        for log in ("kovcached.log", "kovcollect.log", "lighttpd.log"):
            print("--", log, "\n" + read(os.path.join(tmp, "run", log))[-2000:])
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
