#!/usr/bin/python3
"""Opens quillorn.html from the disk in headless Firefox and walks the page's
main path as a modder would: the game file added, its table shown with every
entry's values, one value changed in its cell, the change applied to the game
file, and the DOOM.EXE downloaded. That DOOM.EXE must be, byte for byte, what
the Linux program's -pt makes of the same game file and the patch file the
page wrote, and differ from the game file in the one value typed. The page
must fetch nothing and report no error.

Firefox is driven through its own remote protocol (Marionette), which needs
no WebDriver server.

Usage: firefox_test.py PAGE NATIVE_PROGRAM MAKE_GAME
Exits with 77 (skipped) when there is no firefox-esr or firefox.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402
from report import check  # noqa: E402

PAGE, NATIVE, MAKE_GAME = map(os.path.abspath, sys.argv[1:4])
TABLE_AT = 555944

# What the test knows of the page, in one place.
PICK = "#pick"
ROWS = "#frames-body tr"
HEADINGS_SHOWN = "#frames thead th"
HEADINGS = ["Entry", "Frame name", "Sprite", "Frame", "Duration", "Action",
            "Next", "Misc 1", "Misc 2"]
# A value's cell: the row's cells are the entry, the frame name, then the
# seven values.
CELL = ROWS + ":nth-child({row}) > :nth-child({col})"
FILE_NAMES = "#files .name"
RUNS = "data-runs"
DOWNLOAD = '#{list} a[aria-label="Download {name}"]'
# Apply runs -pt of the changes' file; its sentence goes in the note.
APPLY, APPLY_NOTE, APPLY_DOWNLOAD = "#apply", "#apply-note", "#apply-download"

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
ENTER = "\ue007"
PREFS = {
    "marionette.port": 0,
    "browser.download.folderList": 2,
    "browser.download.useDownloadDir": True,
    "browser.download.always_ask_before_handling_new_types": False,
    "browser.download.start_downloads_in_tmp_dir": False,
    "browser.download.alwaysOpenPanel": False,
    "browser.helperApps.neverAsk.saveToDisk": "application/octet-stream",
    # Nothing of Firefox's own talks to the network while the page is
    # watched for requests.
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "services.settings.server": "",
    "app.normandy.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.enabled": False,
}


class Marionette:
    """A client of Marionette: each message is its length, a colon and a
    JSON array; a command is [0, id, name, parameters] and its answer
    [1, id, error, result]."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.buffer = b""
        self.last = 0
        self.read()  # the greeting

    def read(self):
        while b":" not in self.buffer:
            self.receive()
        size, _, self.buffer = self.buffer.partition(b":")
        while len(self.buffer) < int(size):
            self.receive()
        message = self.buffer[:int(size)]
        self.buffer = self.buffer[int(size):]
        return json.loads(message)

    def receive(self):
        data = self.sock.recv(1 << 16)
        if not data:
            raise ConnectionError("Firefox closed the Marionette connection")
        self.buffer += data

    def send(self, command, parameters=None):
        self.last += 1
        data = json.dumps([0, self.last, command, parameters or {}]).encode()
        self.sock.sendall(str(len(data)).encode() + b":" + data)
        while True:
            _, answer_to, error, result = self.read()
            if answer_to == self.last:
                break
        if error:
            raise RuntimeError(f"{command}: {error}")
        return result

    def script(self, body, *args):
        return self.send("WebDriver:ExecuteScript",
                         {"script": body, "args": list(args)})["value"]

    def wait_script(self, body, *args):
        """Runs `body`, which ends by calling arguments[arguments.length - 1]
        with its result."""
        return self.send("WebDriver:ExecuteAsyncScript",
                         {"script": body, "args": list(args)})["value"]

    def find(self, selector):
        return self.send("WebDriver:FindElement", {
            "using": "css selector", "value": selector})["value"][ELEMENT]

    def click(self, selector):
        self.send("WebDriver:ElementClick", {"id": self.find(selector)})

    def type(self, selector, text):
        self.send("WebDriver:ElementSendKeys",
                  {"id": self.find(selector), "text": text})

    def type_active(self, text):
        active = self.send("WebDriver:GetActiveElement")["value"][ELEMENT]
        self.send("WebDriver:ElementSendKeys", {"id": active, "text": text})

    def until(self, body, *args, what):
        """Waits until the script `body` returns something true."""
        for _ in range(400):
            value = self.script(body, *args)
            if value:
                return value
            time.sleep(0.05)
        raise TimeoutError(f"the page never got {what}")


def start_firefox(work, downloads):
    """Headless Firefox with a fresh profile in `work`; its home is there
    too, so it leaves nothing behind. Returns the process and its port."""
    firefox = shutil.which("firefox-esr") or shutil.which("firefox")
    if firefox is None:
        print("no firefox-esr: skipped")
        sys.exit(77)
    profile = os.path.join(work, "profile")
    os.mkdir(profile)
    with open(os.path.join(profile, "user.js"), "w") as f:
        for name, value in dict(PREFS, **{
                "browser.download.dir": downloads}).items():
            f.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")
    env = dict(os.environ, HOME=work, XDG_CACHE_HOME=work,
               MOZ_HEADLESS="1", MOZ_CRASHREPORTER_DISABLE="1")
    firefox = subprocess.Popen(
        [firefox, "--headless", "--marionette", "--no-remote",
         "--profile", profile, "about:blank"], env=env,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True)
    port_file = os.path.join(profile, "MarionetteActivePort")
    for _ in range(600):
        if os.path.exists(port_file):
            with open(port_file) as f:
                text = f.read().strip()
            if text:
                return firefox, int(text)
        if firefox.poll() is not None:
            raise RuntimeError(f"Firefox ended with {firefox.returncode}")
        time.sleep(0.05)
    raise TimeoutError("Firefox never opened Marionette")


def native_pt(folder, patch):
    """DOOM.EXE after the Linux program's -pt of `patch` on `folder`."""
    with tempfile.TemporaryDirectory(prefix="quillorn-firefox-") as d:
        for name, data in folder.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        p = subprocess.run([NATIVE, "-pt", patch], cwd=d, capture_output=True)
        check(p.returncode == 0, f"native -pt {patch}: {p.stderr!r}")
        with open(os.path.join(d, "doom.exe"), "rb") as f:
            return f.read()


def downloaded(downloads, name):
    path = os.path.join(downloads, name)
    for _ in range(200):
        if os.path.exists(path) and not any(
                n.endswith(".part") for n in os.listdir(downloads)):
            with open(path, "rb") as f:
                return f.read()
        time.sleep(0.05)
    return None


def download(page, downloads, where, name):
    page.click(DOWNLOAD.format(list=where, name=name))
    return downloaded(downloads, name)


def values_shown(page):
    """Every row's seven values: the number that each value cell's first
    node starts with; its meaning to the game follows it."""
    return page.script("""
        return Array.from(document.querySelectorAll(arguments[0]), (tr) =>
          Array.from(tr.children).slice(2).map((td) => Number((/^\\s*(\\d+)/
            .exec(td.firstChild ? td.firstChild.textContent : '') || [])[1])));
        """, ROWS)


def add_game(page, game):
    """Adds the game file and returns the time from the file chooser's
    change to the frame that first paints the table's 512 rows."""
    page.script(report.table_shown_watch(ROWS))
    page.type(PICK, game)
    return page.wait_script("window.tableShown.then(arguments[0])")


def change_cell(page, entry, field, value):
    """Clicks the value's cell, opens it with Enter and types the value."""
    page.click(CELL.format(row=entry + 1, col=field + 3))
    page.type_active(ENTER)
    page.type_active(str(value) + ENTER)
    page.until("""return Array.from(document.querySelectorAll(arguments[0]))
        .some((e) => e.textContent.startsWith('CHANGES.FRT ('))""",
               FILE_NAMES, what="CHANGES.FRT in its folder")


def apply(page):
    label = page.script(
        "return document.querySelector(arguments[0]).textContent", APPLY)
    check(label == "Apply CHANGES.FRT to DOOM.EXE",
          f"the apply button says {label!r}")
    page.click(APPLY)
    page.until("return !document.querySelector(arguments[0]).hidden",
               APPLY_DOWNLOAD, what="Download DOOM.EXE")
    return page.script(
        "return document.querySelector(arguments[0]).textContent", APPLY_NOTE)


def main_path(page, work, downloads):
    page.send("WebDriver:Navigate", {"url": "file://" + PAGE})
    ready = float(page.until("return document.body.dataset.ready",
                             what="ready"))
    page.script("""
        window.troubles = [];
        for (const type of ['error', 'unhandledrejection',
                            'securitypolicyviolation'])
          window.addEventListener(type, (e) => window.troubles.push(
            type + ': ' + (e.message || e.reason || e.violatedDirective)));""")
    game_path = os.path.join(work, "doom.exe")
    with open(game_path, "rb") as f:
        game = f.read()
    shown = add_game(page, game_path)

    headings = page.script("""return Array.from(document.querySelectorAll(
        arguments[0]), (th) => th.textContent.trim())""", HEADINGS_SHOWN)
    check(headings == HEADINGS, f"the table's headings are {headings}")
    table = [[int.from_bytes(game[TABLE_AT + 28 * n + 4 * f:][:4], "little")
              for f in range(7)] for n in range(512)]
    rows = values_shown(page)
    check(rows == table, f"the table shows {rows[:2]}..., not the game's")

    entry, field = 100, 2
    value = table[entry][field] + 7
    change_cell(page, entry, field, value)
    patch = download(page, downloads, "files", "CHANGES.FRT")
    check(patch is not None, "CHANGES.FRT is not offered for download")
    status = apply(page)
    check(status.startswith("Done: doom.exe changed."),
          f"applying the change says {status!r}")
    page.click(APPLY_DOWNLOAD)
    got = downloaded(downloads, "doom.exe")
    expected = native_pt({"doom.exe": game, "CHANGES.FRT": patch or b""},
                         "CHANGES.FRT")
    check(got == expected, "the downloaded doom.exe is not what native -pt "
          "makes of the same change")
    at = TABLE_AT + 28 * entry + 4 * field
    check(expected == game[:at] + value.to_bytes(4, "little") + game[at + 4:],
          f"-pt of the page's patch does not change entry {entry}, field "
          f"{field} alone to {value}")

    fetched = page.script("""return performance.getEntriesByType('resource')
        .map((e) => e.name).filter((n) => !n.startsWith('blob:'))""")
    check(fetched == [], f"the page fetched {fetched}")
    troubles = page.script("return window.troubles")
    check(troubles == [], f"the page reported {troubles}")
    return ready, shown


def main():
    work = tempfile.mkdtemp(prefix="quillorn-firefox-")
    downloads = os.path.join(work, "downloads")
    os.mkdir(downloads)
    subprocess.run([MAKE_GAME], cwd=work, check=True)
    firefox, port = start_firefox(work, downloads)
    try:
        page = Marionette(port)
        version = page.send("WebDriver:NewSession", {"capabilities": {}})[
            "capabilities"]["browserVersion"]
        ready, shown = main_path(page, work, downloads)
    finally:
        os.killpg(firefox.pid, signal.SIGTERM)
        try:
            firefox.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(firefox.pid, signal.SIGKILL)
            firefox.wait()
        shutil.rmtree(work, ignore_errors=True)
    return report.finish("firefox", [
        f"Firefox {version}: ready {ready:.1f} ms after navigation, the table "
        f"of a game file shown {shown:.1f} ms after it was added"])


if __name__ == "__main__":
    sys.exit(main())
