#!/usr/bin/env python3
"""How long headless Chromium takes to render the census page of 1,000 machines x 50 applications,
and one pushed update of it. A harness, not a test: it prints figures and checks nothing but that
it could measure.

    browser_render_bench.py PAGE_SERVER [--loads N] [--updates N]

Builds a one-host sandbox LAN of its own (scripts/sandbox-lan.sh; needs root), and inside that
host runs PAGE_SERVER (bench/web/page_server: the daemon's own endpoint and page code serving a
census of that size on the host's loopback, one machine's count changing every second),
chromedriver on the host's loopback, and headless Chromium. Before the page's own script runs, a
script of the harness (given to Chromium through chromedriver's DevTools command) notes:
  - for the page: the navigation's timings, and when the first frame after the load event has
    been painted (a requestAnimationFrame callback, then a task after it);
  - for every update pushed on the event stream: when the page's handler began (it parses the
    update into the document), when it returned, and when the frame after it has been painted.
Prints p50 and p95 over N page loads (each in a fresh navigation) and N updates.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))
import browser_lan_test as browser  # noqa: E402  (its WebDriver client and helpers)

SANDBOX = os.path.join(ROOT, "scripts", "sandbox-lan.sh")
PAGE_PORT = 9468
SERVER_SECONDS = 240  # the page server ends by itself after this, whatever happens here

# Runs before any script of the page, on every navigation.
INSTRUMENT_JS = r"""
window.vkUpdates = [];
window.vkLoaded = null;
const painted = (then) => requestAnimationFrame(() => setTimeout(() => then(performance.now()), 0));
window.addEventListener('load', () => painted((t) => { window.vkLoaded = t; }));
const Original = window.EventSource;
window.EventSource = function (url, options) {
  const source = new Original(url, options);
  const add = source.addEventListener.bind(source);
  source.addEventListener = function (type, listener, more) {
    if (type !== 'census' && type !== 'census-rows') return add(type, listener, more);
    return add(type, function (event) {
      const start = performance.now();
      listener.call(this, event);
      const handled = performance.now();
      painted((t) => window.vkUpdates.push({start: start, handled: handled, painted: t, bytes: event.data.length}));
    }, more);
  };
  return source;
};
"""

NAVIGATION_JS = """
const n = performance.getEntriesByType('navigation')[0];
return {requestStart: n.requestStart, responseStart: n.responseStart, responseEnd: n.responseEnd,
        domContentLoaded: n.domContentLoadedEventEnd, loadEnd: n.loadEventEnd, painted: window.vkLoaded,
        bytes: n.transferSize, rows: document.querySelectorAll('#census tbody tr').length,
        columns: document.querySelectorAll('#census thead th').length - 1};
"""


def inside(server, loads, updates):
    """The measurement, inside the sandbox host."""
    server_process = subprocess.Popen([server, "127.0.0.1", str(PAGE_PORT), str(SERVER_SECONDS)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    if server_process.stdout.readline().strip() != b"listening":
        browser.fail("the page server did not start")
    work = tempfile.mkdtemp(prefix="vendrake-render-")
    port = browser.free_loopback_port()
    driver_log = open(os.path.join(work, "chromedriver.log"), "w")
    driver_process = subprocess.Popen([browser.CHROMEDRIVER, f"--port={port}", "--allowed-ips=127.0.0.1"],
                                      stdout=driver_log, stderr=subprocess.STDOUT)
    driver = browser.WebDriver(port)
    try:
        def driver_ready():
            try:
                return driver.call("GET", "/status", timeout=2)["ready"]
            except (OSError, ValueError, TypeError, SystemExit):
                return False
        browser.wait_until(driver_ready, 20, "chromedriver was not ready")
        driver.start(os.path.join(work, "profile"), "127.0.0.1")
        driver.call("POST", f"/session/{driver.session}/goog/cdp/execute",
                    {"cmd": "Page.addScriptToEvaluateOnNewDocument", "params": {"source": INSTRUMENT_JS}})
        page = f"http://127.0.0.1:{PAGE_PORT}/"

        first = []  # whole: navigation start to painted; browser: response start to painted
        browser_part = []
        shape = None
        for _ in range(loads):
            driver.open("about:blank")
            driver.open(page)
            timing = browser.wait_until(lambda: (lambda t: t if t["painted"] else None)(driver.run(NAVIGATION_JS)),
                                        20, "the page was not painted")
            shape = (timing["rows"], timing["columns"], timing["bytes"])
            first.append(timing["painted"])
            browser_part.append(timing["painted"] - timing["responseStart"])

        # The updates of the last page opened, one a second.
        seen = len(driver.run("return window.vkUpdates;"))
        browser.wait_until(lambda: len(driver.run("return window.vkUpdates;")) >= seen + updates + 1,
                           updates * 2 + 10, f"{updates} updates did not come")
        pushed = driver.run("return window.vkUpdates;")[seen + 1:seen + 1 + updates]  # the first may be the page's own
        script = [u["handled"] - u["start"] for u in pushed]
        painted = [u["painted"] - u["start"] for u in pushed]

        def line(what, values):
            return (f"{what}: p50 {browser.percentile(values, 50):.0f} ms, p95 {browser.percentile(values, 95):.0f} ms, "
                    f"max {max(values):.0f} ms over {len(values)}")
        print(f"census table: {shape[0]} rows (machines and the totals) x {shape[1]} applications, "
              f"page {shape[2] / 1e6:.2f} MB; update {pushed[0]['bytes'] / 1e6:.2f} MB")
        print(line("page, from the navigation's start to its first frame painted after load", first))
        print(line("page, from the first byte of the answer to that frame (the browser's part)", browser_part))
        print(line("update, the page's handler (parsing it into the document)", script))
        print(line("update, from the handler's start to the next frame painted", painted))
        errors = [e["message"] for e in driver.console() if e.get("level") == "SEVERE"]
        if errors:
            browser.fail("the browser's console has errors: " + "; ".join(errors))
        return 0
    finally:
        try:
            driver.quit()
        except BaseException:
            pass
        driver_process.send_signal(signal.SIGTERM)
        try:
            driver_process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver_process.kill()
        driver_log.close()
        server_process.stdin.close()
        try:
            server_process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server_process.kill()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("server")
    parser.add_argument("--loads", type=int, default=20)
    parser.add_argument("--updates", type=int, default=20)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.loads = max(1, min(args.loads, 100))
    args.updates = max(1, min(args.updates, 100))
    if args.inside:
        return inside(os.path.abspath(args.server), args.loads, args.updates)
    if os.geteuid() != 0:
        print("skipped: needs root (sandbox LAN)", file=sys.stderr)
        return 0
    for tool in (browser.CHROMIUM, browser.CHROMEDRIVER):
        if not os.access(tool, os.X_OK):
            print(f"skipped: {tool} is missing", file=sys.stderr)
            return 0
    lan = f"vrender{os.getpid()}"
    if subprocess.run(["bash", SANDBOX, "up", lan, "1"], stdout=subprocess.DEVNULL).returncode != 0:
        print("cannot build the sandbox LAN", file=sys.stderr)
        return 1
    try:
        return subprocess.run(["bash", SANDBOX, "exec", lan, "1", sys.executable, os.path.abspath(__file__),
                               os.path.abspath(args.server), "--loads", str(args.loads), "--updates",
                               str(args.updates), "--inside"], timeout=600).returncode
    finally:
        subprocess.run(["bash", SANDBOX, "down", lan], stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    sys.exit(main())
