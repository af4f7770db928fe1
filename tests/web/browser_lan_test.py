#!/usr/bin/env python3
"""The census page in a real browser: Debian's headless Chromium, driven through its chromedriver
(W3C WebDriver over plain HTTP), against three daemons on a sandbox LAN. Runs inside host 1, as
tests/lan/daemons_lan_test.sh starts it with --web-port; the browser and its driver run there too,
the driver on host 1's loopback, the page on host 1's sandbox address.

    browser_lan_test.py VENDRAKECTL OUTPUT_DIR

Checks that the page shows the census that `vendrakectl status` shows on every host, that 50
changes made on the other hosts (a start, then the end of that instance) each reach the page (and
prints how long each took: p50 and p95), that the caps table holds the cap of the registry files,
and that the browser's console has no error. A screenshot of the page goes to OUTPUT_DIR.
Exits 77 (skipped) without root, Chromium or chromedriver.
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
CHANGES = 50
CHANGE_BOUND_S = 5.0  # a change not on the page by then is a failure; the figures are printed
CAPPED_APP, CAP = "Editor", 6

# The census table as the page holds it, {machine: {application: count}}, read in the browser.
READ_CENSUS_JS = """
const table = document.getElementById('census');
const census = {};
if (!table) return census;
const apps = Array.from(table.tHead.rows[0].cells).slice(1).map((c) => c.textContent);
for (const body of table.tBodies) {
  for (const row of body.rows) {
    if (row.classList.contains('site')) continue;
    const machine = row.cells[0].textContent;
    census[machine] = {};
    apps.forEach((app, i) => {
      const n = parseInt(row.cells[i + 1].textContent, 10);
      if (n) census[machine][app] = n;
    });
  }
}
return census;
"""

# Every pushed update of the page, with the time it was swapped in and the census it shows; and
# every uncaught error or failed console.error from the moment the hook is in.
HOOK_JS = """
if (!window.vkUpdates) {
  window.vkUpdates = [];
  window.vkErrors = [];
  const read = new Function(arguments[0]);
  document.addEventListener('vendrake-census', () => {
    window.vkUpdates.push({t: Date.now(), census: read()});
  });
  window.addEventListener('error', (e) => window.vkErrors.push(String(e.message)));
  const error = console.error;
  console.error = function () {
    window.vkErrors.push(Array.from(arguments).join(' '));
    return error.apply(console, arguments);
  };
}
return true;
"""

# The network's totals at the foot of the census table, {application: count}.
READ_TOTALS_JS = """
const table = document.getElementById('census');
if (!table || !table.tFoot) return {};
const apps = Array.from(table.tHead.rows[0].cells).slice(1).map((c) => c.textContent);
const totals = {};
apps.forEach((app, i) => { totals[app] = parseInt(table.tFoot.rows[0].cells[i + 1].textContent, 10); });
return totals;
"""

READ_CAPS_JS = """
const table = document.getElementById('caps');
const caps = {};
if (!table) return caps;
for (const row of table.tBodies[0].rows) {
  caps[row.cells[0].textContent] = {inUse: row.cells[1].textContent, cap: row.cells[2].textContent};
}
return caps;
"""


def fail(message):
    print("FAILED: " + message, file=sys.stderr)
    sys.exit(1)


class WebDriver:
    """The few W3C WebDriver commands the test needs, each a JSON request with a deadline."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return json.loads(answer.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            fail(f"WebDriver {method} {path}: {error.code} {error.read()[:500]!r}")

    def start(self, profile, page_host):
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:loggingPrefs": {"browser": "ALL"},
            "goog:chromeOptions": {
                "binary": CHROMIUM,
                # Nothing but the page: no sync, updates, first-run pages or other calls home.
                "args": ["--headless=new", "--no-sandbox", "--user-data-dir=" + profile,
                         "--window-size=1000,1000", "--disable-gpu", "--disable-dev-shm-usage",
                         "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                         "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--disable-default-apps", "--metrics-recording-only",
                         # No name is looked up: only the page's own address is reached.
                         f"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE {page_host}"],
            },
        }}}
        self.session = self.call("POST", "/session", caps, timeout=60)["sessionId"]

    def run(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)})

    def open(self, url):
        self.call("POST", f"/session/{self.session}/url", {"url": url})

    def screenshot(self, path):
        with open(path, "wb") as out:
            out.write(base64.b64decode(self.call("GET", f"/session/{self.session}/screenshot")))

    def console(self):
        return self.call("POST", f"/session/{self.session}/se/log", {"type": "browser"}) or []

    def quit(self):
        if self.session:
            self.call("DELETE", f"/session/{self.session}", timeout=20)
            self.session = None


def free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, seconds, what):
    deadline = time.monotonic() + seconds
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            fail(f"{what} within {seconds} s")
        time.sleep(0.1)


class Hosts:
    """The daemons' hosts and the instances this test runs on them with `vendrakectl run`."""

    def __init__(self, ctl):
        self.ctl = ctl
        self.count = int(os.environ["VENDRAKE_LAN_HOSTS"])
        self.bus = {i: os.environ[f"VENDRAKE_LAN_BUS{i}"] for i in range(1, self.count + 1)}
        self.addr = {i: os.environ[f"VENDRAKE_LAN_ADDR{i}"] for i in range(1, self.count + 1)}
        self.instances = []  # (host, app, process)

    def start(self, host, app):
        process = subprocess.Popen([self.ctl, "--address", self.bus[host], "run", app, "--", "sleep", "600"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.instances.append((host, app, process))
        return process

    def end(self, process):
        process.terminate()
        process.wait(timeout=10)
        self.instances = [i for i in self.instances if i[2] is not process]

    def end_all(self):
        for _, _, process in self.instances:
            process.terminate()
        for _, _, process in self.instances:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        self.instances = []

    def expected(self):
        census = {}
        for host, app, _ in self.instances:
            apps = census.setdefault(self.addr[host], {})
            apps[app] = apps.get(app, 0) + 1
        return census

    def status(self, host):
        done = subprocess.run([self.ctl, "--address", self.bus[host], "status", "--json"],
                              capture_output=True, text=True, timeout=10)
        if done.returncode != 0:
            fail(f"vendrakectl status on host {host}: {done.stderr}")
        return json.loads(done.stdout)


def census_of_status(status):
    census = {}
    for app in status["applications"]:
        for machine in app["machines"]:
            census.setdefault(machine["ipAddress"], {})[app["name"]] = machine["appCount"]
    return census


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(p / 100 * len(ordered) + 0.5)) - 1))]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    ctl, out_dir = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        print("skipped: needs root (sandbox LAN)", file=sys.stderr)
        return 77
    for tool in (CHROMIUM, CHROMEDRIVER):
        if not os.access(tool, os.X_OK):
            print(f"skipped: {tool} is missing (scripts/install-deps.sh installs chromium chromium-driver)",
                  file=sys.stderr)
            return 77
    os.makedirs(out_dir, exist_ok=True)
    page = "http://" + os.environ["VENDRAKE_WEB"] + "/"
    hosts = Hosts(ctl)

    # The same cap on every host, as an administrator would set it; settings are read afresh.
    for i in range(1, hosts.count + 1):
        with open(os.environ[f"VENDRAKE_LAN_REG{i}"], "a") as reg:
            reg.write('\n[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]\n"LIMIT_ACTION"="warn"\n'
                      '[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses\\Limits]\n'
                      f'"{CAPPED_APP}"=dword:{CAP:08x}\n')

    work = tempfile.mkdtemp(prefix="vendrake-browser-")
    port = free_loopback_port()
    driver_log = open(os.path.join(out_dir, "chromedriver.log"), "w")
    driver_process = subprocess.Popen([CHROMEDRIVER, f"--port={port}", "--allowed-ips=127.0.0.1"],
                                      stdout=driver_log, stderr=subprocess.STDOUT)
    driver = WebDriver(port)
    try:
        def driver_ready():
            try:
                with urllib.request.urlopen(driver.base + "/status", timeout=2) as answer:
                    return json.loads(answer.read())["value"]["ready"]
            except (OSError, ValueError):
                return False
        wait_until(driver_ready, 20, "chromedriver was not ready")

        # Instances on all three hosts; host 2's and host 3's first ones stay, so that every host
        # takes part in the census throughout.
        for host, app in ((1, "Editor"), (1, "Editor"), (1, "Calc"), (2, "Editor"), (2, "Viewer"),
                          (3, "Calc"), (3, "Calc"), (3, "Viewer")):
            hosts.start(host, app)
        expected = hosts.expected()
        for i in range(1, hosts.count + 1):
            wait_until(lambda: census_of_status(hosts.status(i)) == expected, 20,
                       f"vendrakectl status on host {i} did not show the instances started")

        driver.start(os.path.join(work, "profile"), os.environ["VENDRAKE_WEB"].rsplit(":", 1)[0])
        driver.open(page)
        driver.run(HOOK_JS, READ_CENSUS_JS)
        def page_shows_census():
            shown = driver.run(READ_CENSUS_JS)
            return shown if shown == expected else None
        shown = wait_until(page_shows_census, 10, "the page did not show the census of the three hosts")
        for i in range(1, hosts.count + 1):
            status = census_of_status(hosts.status(i))
            if status != shown:
                fail(f"the page shows {shown}, vendrakectl status on host {i} {status}")
        totals = {a["name"]: a["netCount"] for a in hosts.status(1)["applications"]}
        if driver.run(READ_TOTALS_JS) != totals:
            fail(f"the page's totals are {driver.run(READ_TOTALS_JS)}, vendrakectl status's {totals}")
        print(f"the page shows the census of {len(shown)} hosts, as vendrakectl status does")

        # The caps table against the cap set in the registry and the count of the census.
        status = hosts.status(1)
        caps = driver.run(READ_CAPS_JS)
        capped = next(a for a in status["applications"] if a["name"] == CAPPED_APP)
        if capped.get("limit") != CAP:
            fail(f"vendrakectl status gives {CAPPED_APP} the cap {capped.get('limit')}, not {CAP}")
        want = {CAPPED_APP: {"inUse": str(capped["netCount"]), "cap": str(CAP)}}
        if caps != want:
            fail(f"the caps table holds {caps}, not {want}")
        print(f"caps table: {caps}")

        # Changes on hosts 2 and 3, one at a time: a start, then the end of that instance. The
        # page's script notes when each update was swapped in; a change counts from just before
        # vendrakectl is started or ended to the first update showing the census it made.
        latencies = []
        apps = ("Editor", "Calc", "Viewer", "Sketch")
        started = None
        for n in range(CHANGES):
            seen = len(driver.run("return window.vkUpdates;"))
            before = time.time()
            if started is None:
                started = hosts.start(2 + (n // 2) % 2, apps[(n // 2) % len(apps)])
            else:
                hosts.end(started)
                started = None
            expected = hosts.expected()
            deadline = time.monotonic() + CHANGE_BOUND_S
            shown_at = None
            while shown_at is None:
                updates = driver.run("return window.vkUpdates.slice(arguments[0]);", seen)
                for update in updates:
                    if update["census"] == expected:
                        shown_at = update["t"] / 1000.0
                        break
                if shown_at is None:
                    if time.monotonic() > deadline:
                        fail(f"change {n + 1} ({'start' if started else 'end'}) was not on the page within "
                             f"{CHANGE_BOUND_S} s: the page shows {driver.run(READ_CENSUS_JS)}, expected {expected}")
                    time.sleep(0.02)
            latencies.append(max(0.0, shown_at - before))
        ms = [1000 * t for t in latencies]
        print(f"{CHANGES} changes on hosts 2 and 3 reached the page: p50 {percentile(ms, 50):.0f} ms, "
              f"p95 {percentile(ms, 95):.0f} ms, max {max(ms):.0f} ms")

        shot = os.path.join(out_dir, "browser-census.png")
        driver.screenshot(shot)
        print(f"screenshot: {shot}")

        errors = list(driver.run("return window.vkErrors;"))
        errors += [e["message"] for e in driver.console() if e.get("level") == "SEVERE"]
        if errors:
            fail("the browser's console has errors: " + "; ".join(errors))
        print("the browser's console has no error")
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
        hosts.end_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
