#!/usr/bin/python3
"""Opens quillorn.html from the disk in headless Chromium and carries out a
whole dump-edit-patch cycle, each of the seven commands, through the page's
own controls. Every run must show what the Linux program prints for the same
run on the same folder, and the sentence that sums it up; every file the page
offers for download must be that program's file, byte for byte. A change left
in the editing area must stop a run that names its file until it is kept or
dropped, and a message that names a line must lead to it. A game file of the
wrong size must get the program's refusal, axe-core must find no fault in
any state of the page, and the browser must make no network request.

Usage: page_test.py PAGE NATIVE_PROGRAM MAKE_GAME SCREENSHOT
Exits with 77 (skipped) when Selenium or Chromium is missing.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

if sys.argv[1:] in (["-h"], ["--help"]):
    print(__doc__)
    sys.exit(0)
if len(sys.argv) != 5:
    sys.exit(__doc__)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402
from report import axe_results, check  # noqa: E402

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    print("no Selenium for this python3: skipped")
    sys.exit(77)

PAGE, NATIVE, MAKE_GAME, SCREENSHOT = map(os.path.abspath, sys.argv[1:5])
# axe-core comes from the npm registry into the build folder, never into
# the page (.ci/web.sh installs it).
AXE = os.environ.get("QUILLORN_AXE") or os.path.join(
    os.path.dirname(PAGE), "axe", "node_modules", "axe-core", "axe.min.js")
# The rows of the frame table, and the most the page may weigh (the README
# promises no more).
TABLE_ROWS = "#frames-body tr"
BUDGET = 300_000
# How soon the page is ready, and shows the table of a game file added.
TARGET_MS = 150
TRIES = 3


def native_run(folder, args):
    """The Linux program's run in a scratch folder holding `folder`."""
    with tempfile.TemporaryDirectory(prefix="quillorn-page-") as d:
        for name, data in folder.items():
            os.makedirs(os.path.dirname(os.path.join(d, name)), exist_ok=True)
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        started = time.perf_counter()
        p = subprocess.run([NATIVE] + args, cwd=d, capture_output=True)
        ms = (time.perf_counter() - started) * 1000
        after = {}
        for top, _, names in os.walk(d):
            for name in names:
                path = os.path.join(top, name)
                with open(path, "rb") as f:
                    after[os.path.relpath(path, d)] = f.read()
    return p.returncode, p.stdout.decode(), p.stderr.decode(), after, ms


def start_browser(downloads):
    options = webdriver.ChromeOptions()
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu",
                "--window-size=1000,1400", "--no-first-run",
                "--disable-background-networking",
                "--disable-component-update"]:
        options.add_argument(arg)
    options.add_experimental_option("prefs", {
        "download.default_directory": downloads,
        "download.prompt_for_download": False,
        "download_restrictions": 0,
        "safebrowsing.enabled": False,
    })
    options.set_capability("goog:loggingPrefs",
                           {"performance": "ALL", "browser": "ALL"})
    if shutil.which("chromium"):
        options.binary_location = shutil.which("chromium")
    driver_path = shutil.which("chromedriver")
    if driver_path is None or options.binary_location == "":
        print("no chromium or chromedriver: skipped")
        sys.exit(77)
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": downloads})
    return driver


def wait_download(downloads, name):
    path = os.path.join(downloads, name)
    for _ in range(200):
        if os.path.exists(path) and not any(
                n.endswith(".crdownload") for n in os.listdir(downloads)):
            with open(path, "rb") as f:
                data = f.read()
            os.remove(path)
            return data
        time.sleep(0.05)
    return None


def download(driver, downloads, list_id, name):
    link = driver.find_element(
        By.CSS_SELECTOR, f'#{list_id} a[aria-label="Download {name}"]')
    link.send_keys(Keys.ENTER)
    return wait_download(downloads, name)


def set_field(driver, field_id, value):
    field = driver.find_element(By.ID, field_id)
    field.clear()
    field.send_keys(value)


def fill_command(driver, args):
    command, operands = args[0], [a for a in args[1:] if a != "-con"]
    Select(driver.find_element(By.ID, "command")).select_by_value(command)
    set_field(driver, "first", operands[0])
    if command in ("-ct", "-cb"):
        set_field(driver, "second", operands[1])
    if command == "-e":
        set_field(driver, "begin", operands[1])
        set_field(driver, "end", operands[2])
    box = driver.find_element(By.ID, "condensed")
    if box.is_displayed() and box.is_selected() != ("-con" in args):
        box.send_keys(Keys.SPACE)


def runs_so_far(driver):
    return driver.find_element(By.TAG_NAME, "body").get_attribute("data-runs")


def press_and_wait(driver, element_id):
    """Presses a button that starts a run and returns what the run showed."""
    runs = runs_so_far(driver)
    driver.find_element(By.ID, element_id).send_keys(Keys.ENTER)
    WebDriverWait(driver, 10).until(lambda d: runs_so_far(d) != runs)
    return shown_run(driver)


def run_in_page(driver, args):
    """Fills in the controls for `args` and runs them with the keyboard."""
    fill_command(driver, args)
    return press_and_wait(driver, "run")


def shown_run(driver):
    status = driver.find_element(By.ID, "status")
    return {
        "status": status.text,
        "ms": float(status.get_attribute("data-ms")),
        "stdout": driver.execute_script(
            "return document.getElementById('stdout').textContent"),
        "stderr": driver.execute_script(
            "return document.getElementById('stderr').textContent"),
        "changed": [e.text.split(" (")[0] for e in driver.find_elements(
            By.CSS_SELECTOR, "#changed .name")],
    }


def listed(names):
    return ", ".join(names[:-1]) + " and " + names[-1] if len(
        names) > 1 else "".join(names)


def outcome(status, out, err, before, after):
    """The sentence the page should end a run with."""
    parts = []
    for names, verb in [
            (sorted(n for n in after if n not in before), "created"),
            (sorted(n for n in after if n in before and before[n] != after[n]),
             "changed"),
            (sorted(n for n in before if n not in after), "removed")]:
        if names:
            parts.append(f"{listed(names)} {verb}")
    lines = [l.rstrip("\r") for l in err.split("\n") if l.strip()]
    if status == 0:
        warnings = sum(l.startswith("WARNING") for l in lines)
        tail = (", with a warning" if warnings == 1 else
                f", with {warnings} warnings" if warnings else
                ", with a message on standard error" if lines else "")
        return f"Done: {listed(parts) or 'nothing changed'}{tail}."
    printed = [l.rstrip("\r") for l in out.split("\n") if l.strip()]
    message = ([l for l in lines if not l.startswith("WARNING")] + lines +
               [l for l in printed if l.startswith("Usage:")] + printed)[0]
    if parts:
        return f"Failed, and yet {listed(parts)}. {message}"
    return f"Failed: nothing was changed. {message}"


def compare_shown(driver, downloads, folder, args, shown, timings):
    """Checks what the page showed for `args` against the Linux program's
    run on `folder`; returns the folder after."""
    what = "quillorn " + " ".join(args)
    status, out, err, after, native_ms = native_run(folder, args)
    timings.append((what, shown["ms"], native_ms))
    said = outcome(status, out, err, folder, after)
    check(shown["status"] == f"{said} (exit status {status})",
          f"{what}: page sums up {shown['status']!r}, not {said!r}")
    check(status == 0 or after == folder,
          f"{what}: a failed run changed the folder")
    none = driver.find_element(By.ID, "none-changed")
    check(shown["stdout"] == out,
          f"{what}: stdout {shown['stdout']!r}, not {out!r}")
    check(shown["stderr"] == err,
          f"{what}: stderr {shown['stderr']!r}, not {err!r}")
    changed = sorted(n for n in after if folder.get(n) != after[n])
    check(shown["changed"] == changed,
          f"{what}: page offers {shown['changed']}, not {changed}")
    check(none.is_displayed() == (changed == []),
          f"{what}: 'No file was created or changed.' shown wrongly")
    for name in changed:
        got = download(driver, downloads, "changed", name)
        check(got == after[name], f"{what}: download of {name} differs")
    return after


def compare_run(driver, downloads, folder, args, timings):
    """Runs `args` in the page and natively; returns the folder after."""
    shown = run_in_page(driver, args)
    return compare_shown(driver, downloads, folder, args, shown, timings)


def edit_in_page(driver, downloads, folder, name, typed):
    """Types `typed` at the end of `name` in the editing area, puts it back
    and returns the folder with the bytes the page should now hold."""
    driver.find_element(
        By.XPATH, f'//ul[@id="files"]/li[span[starts-with(., "{name} (")]]'
        '/button[.="Edit"]').send_keys(Keys.ENTER)
    editor = driver.find_element(By.ID, "editor")
    check(driver.switch_to.active_element == editor,
          "the editing area does not take the focus")
    editor.send_keys(Keys.CONTROL, Keys.END)
    editor.send_keys(typed)
    driver.find_element(By.ID, "put-back").send_keys(Keys.ENTER)
    expected = dict(folder)
    expected[name] = folder[name] + typed.replace("\n", "\r\n").encode()
    got = download(driver, downloads, "files", name)
    check(got == expected[name], f"the edited {name} is not as typed")
    return expected


def axe_check(driver, state):
    """Runs axe-core over the whole page as it stands now; every violation,
    of any impact, fails the test."""
    if not os.path.exists(AXE):
        if os.environ.get("CI") == "true":
            check(False, f"{state}: no axe-core at {AXE}")
        elif not axe_results:
            print(f"no axe-core at {AXE}: accessibility not checked")
            axe_results.append(None)
        return
    if not driver.execute_script("return !!window.axe"):
        with open(AXE, encoding="utf-8") as f:
            driver.execute_script(f.read())
    result = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        axe.run(document, {resultTypes: ['violations']}).then((r) => done({
            version: axe.version,
            violations: r.violations.map((v) => ({
                id: v.id, impact: v.impact,
                targets: v.nodes.map((n) => n.target.join(' '))}))}),
            (e) => done({error: String(e)}));
        """)
    if "error" in result:
        check(False, f"{state}: axe-core failed: {result['error']}")
        return
    found = [f"{v['id']} ({v['impact']}): {', '.join(v['targets'])}"
             for v in result["violations"]]
    axe_results.append((state, result["version"], len(found)))
    check(found == [], f"{state}: axe-core finds {found}")


def editor_state(driver):
    return driver.execute_script("""
        const e = document.getElementById('editor');
        const g = document.getElementById('gutter');
        const css = (x) => getComputedStyle(x);
        const line = e.value.slice(0, e.selectionStart).split('\\n').length;
        return {value: e.value, start: e.selectionStart, end: e.selectionEnd,
                top: e.scrollTop, height: e.clientHeight,
                lineHeight: parseFloat(css(e).lineHeight),
                line: line, gutterTop: g.scrollTop,
                gutter: g.textContent.split('\\n'),
                same: ['lineHeight', 'fontSize', 'fontFamily', 'paddingTop']
                    .every((k) => css(e)[k] === css(g)[k]),
                focused: document.activeElement === e};
        """)


def check_caret(driver, line, text, what):
    """The caret stands at the start of `line` of the file `text` (whose
    lines the program counts at LF, its CRs dropped), and the line is in
    view beside its number."""
    state = editor_state(driver)
    lines = text.replace(b"\r", b"").decode().split("\n")
    before = "\n".join(lines[:line - 1]) + ("\n" if line > 1 else "")
    check(state["focused"], f"{what}: the editing area has no focus")
    check(state["start"] == state["end"] == len(before),
          f"{what}: the caret is at {state['start']}, not {len(before)}")
    check(state["value"][len(before):].split("\n")[0] == lines[line - 1],
          f"{what}: line {line} shows another line of the file")
    top = (line - 1) * state["lineHeight"]
    check(state["top"] <= top <= state["top"] + state["height"] -
          state["lineHeight"], f"{what}: line {line} is out of view")
    check(state["gutter"] == [str(n) for n in range(1, len(lines) + 1)],
          f"{what}: the line numbers do not count the file's lines")
    check(state["same"] and abs(state["gutterTop"] - state["top"]) < 1,
          f"{what}: the line numbers are out of step "
          f"({state['gutterTop']} and {state['top']})")


def press(driver, element_id):
    driver.find_element(By.ID, element_id).send_keys(Keys.ENTER)


def open_in_editor(driver, name):
    driver.find_element(
        By.XPATH, f'//ul[@id="files"]/li[span[starts-with(., "{name} (")]]'
        '/button[.="Edit"]').send_keys(Keys.ENTER)


def check_guard(driver, downloads, folder, timings):
    """A change left in the editing area holds up a run of the file until
    the user keeps or drops it; a message naming a line leads to it.
    Returns the folder after."""
    name, args = "TABLE.FRT", ["-pt", "table"]
    open_in_editor(driver, name)
    check_caret(driver, 1, folder[name], "an opened file")
    axe_check(driver, "editor open")
    set_field(driver, "goto-line", "300")
    driver.find_element(By.ID, "goto-line").send_keys(Keys.ENTER)
    check_caret(driver, 300, folder[name], "Go to line 300")
    driver.execute_script(
        "document.getElementById('editor').style.height = '25rem'")
    time.sleep(0.2)
    heights = driver.execute_script("""
        return ['editor', 'gutter'].map(
            (id) => document.getElementById(id).offsetHeight);""")
    check(heights[0] == heights[1],
          f"resized, the editing area and its numbers are {heights} px high")

    for choice, typed in [("drop-edit", "99 "), ("keep", "$12\n1 2 3\n")]:
        editor = driver.find_element(By.ID, "editor")
        if choice == "keep":
            editor.send_keys(Keys.CONTROL, Keys.END)
        editor.send_keys(typed)
        fill_command(driver, args)
        runs = runs_so_far(driver)
        press(driver, "run")
        guard = driver.find_element(By.ID, "guard")
        check(guard.is_displayed() and runs_so_far(driver) == runs,
              f"a change not put back does not stop {args}")
        check(driver.switch_to.active_element ==
              driver.find_element(By.ID, "keep"),
              "the question to keep or drop a change has no focus")
        if choice == "drop-edit":
            axe_check(driver, "run stopped by a change not put back")
        else:
            folder = dict(folder)
            folder[name] += typed.replace("\n", "\r\n").encode()
        shown = press_and_wait(driver, choice)
        compare_shown(driver, downloads, folder, args, shown, timings)
        check(editor_state(driver)["value"] ==
              folder[name].decode().replace("\r\n", "\n"),
              f"after {choice} the editing area is not the file")
    axe_check(driver, "after a failed run")

    # The error names the line that the program stopped at.
    _, _, err, _, _ = native_run(folder, args)
    line = int(err.rsplit("line ", 1)[1])
    press(driver, "cancel")
    driver.find_element(
        By.XPATH, f'//ul[@id="line-links"]//button[.="Show line {line} of '
        f'{name}"]').send_keys(Keys.ENTER)
    check_caret(driver, line, folder[name], "the error's line link")
    return folder


def check_look(driver):
    """The file button leaves no "No file chosen" beside it, and headings
    shrink with their level."""
    check(not driver.find_element(By.ID, "pick").is_displayed(),
          "the file input shows beside the file button")
    driver.execute_script("""
        document.getElementById('pick').addEventListener('click', (e) => {
            e.preventDefault();
            window.picked = true;
        }, {once: true});""")
    press(driver, "add")
    check(driver.execute_script("return window.picked === true"),
          "the file button does not open the file chooser by keyboard")
    # Tab alone reaches each control, and never one that cannot be seen.
    reached, unseen = [], []
    for _ in range(20):
        ActionChains(driver).send_keys(Keys.TAB).perform()
        focused = driver.switch_to.active_element
        reached.append(focused.get_attribute("id") or focused.tag_name)
        if not focused.is_displayed():
            unseen.append(reached[-1])
    wanted = ["table-patch", "table-find", "table-only", "table-target", "td",
              "command", "first", "run", "stdout", "stderr", "add"]
    check([r for r in reached if r in wanted][:len(wanted)] == wanted and
          unseen == [], f"Tab goes {reached}, unseen {unseen}")
    sizes = driver.execute_script("""
        return ['h1', 'h2', 'h3'].map((h) => Array.from(
            document.querySelectorAll(h),
            (e) => parseFloat(getComputedStyle(e).fontSize)));""")
    check(min(sizes[0]) > max(sizes[1]) and min(sizes[1]) > max(sizes[2]),
          f"heading sizes h1 {sizes[0]}, h2 {sizes[1]}, h3 {sizes[2]}")


def check_phone(driver):
    """At a phone's width nothing sticks out sideways, and the command list
    shows each command's text whole."""
    wide = driver.execute_script(
        "return document.documentElement.scrollWidth")
    check(wide <= 360, f"at a phone's width the page is {wide} px wide")
    cut = driver.execute_script("""
        const s = document.getElementById('command');
        const css = getComputedStyle(s);
        const probe = document.createElement('span');
        probe.style.font = css.font;
        probe.style.whiteSpace = 'pre';
        document.body.append(probe);
        // Room for the text: the box less its padding and its arrow.
        const room = s.clientWidth - parseFloat(css.paddingLeft) -
            parseFloat(css.paddingRight) - 24;
        const cut = Array.from(s.options, (o) => {
            probe.textContent = o.text;
            return [o.text, probe.getBoundingClientRect().width, room];
        }).filter(([, width]) => width > room);
        probe.remove();
        return cut;""")
    check(cut == [], f"at a phone's width the command list cuts {cut}")
    axe_check(driver, "phone width")


def check_api(driver, folder, args):
    """window.quillorn.run() as doc/design.md documents it, against the Linux
    program."""
    result = driver.execute_async_script("""
        const [args, folder, done] = arguments;
        const files = {};
        for (const [name, bytes] of Object.entries(folder))
            files[name] = new Uint8Array(bytes);
        window.quillorn.run(args, files).then((r) => done({
            status: r.status, stdout: r.stdout, stderr: r.stderr,
            files: Object.fromEntries(Object.entries(r.files)
                .map(([n, b]) => [n, Array.from(b)]))}));
        """, args, {n: list(b) for n, b in folder.items()})
    status, out, err, after, _ = native_run(folder, args)
    got = {n: bytes(b) for n, b in result["files"].items()}
    check((result["status"], result["stdout"], result["stderr"]) ==
          (status, out, err), f"run() gave {result!r:.200}")
    check(got == after, f"run() left the folder as {sorted(got)}, "
          f"not {sorted(after)}")


def add_file(driver, path):
    """Adds the file at `path` and waits until the folder lists it."""
    driver.find_element(By.ID, "pick").send_keys(path)
    name = os.path.basename(path)
    WebDriverWait(driver, 10).until(lambda d: d.find_elements(
        By.XPATH, f'//ul[@id="files"]/li/span[starts-with(., "{name} (")]'))


def add_timed(driver, game):
    """Adds the game file and returns the time from the file chooser's
    change to the frame that first paints the table's 512 rows."""
    driver.execute_script(report.table_shown_watch(TABLE_ROWS))
    driver.find_element(By.ID, "pick").send_keys(game)
    return driver.execute_async_script(
        "window.tableShown.then(arguments[0])")


def timed_load(driver, url, game, readies, shows, before_adding=None):
    """Loads the page and adds the game file, noting how soon the page was
    ready and showed the table."""
    driver.set_script_timeout(30)
    driver.get(url)
    WebDriverWait(driver, 10).until(
        lambda d: d.find_element(By.TAG_NAME, "body")
        .get_attribute("data-ready"))
    readies.append(float(driver.find_element(By.TAG_NAME, "body")
                         .get_attribute("data-ready")))
    if before_adding:
        before_adding()
    shows.append(add_timed(driver, game))


def requests_made(driver):
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def check_quiet(driver, url):
    """The page asked the network for nothing but itself, and logged no
    error."""
    seen = requests_made(driver)
    check(url in seen, "the network log does not show the page itself")
    requests = [u for u in seen if u != url and not u.startswith("blob:")]
    check(requests == [], f"the page made network requests: {requests}")
    errors = [e["message"] for e in driver.get_log("browser")
              if e["level"] == "SEVERE"]
    check(errors == [], f"the page logged errors: {errors}")


def main():
    size = os.path.getsize(PAGE)
    check(size < BUDGET, f"quillorn.html is {size} bytes, not under {BUDGET}")
    work = tempfile.mkdtemp(prefix="quillorn-page-")
    downloads = os.path.join(work, "downloads")
    os.mkdir(downloads)
    subprocess.run([MAKE_GAME], cwd=work, check=True)
    game = os.path.join(work, "doom.exe")
    short = os.path.join(work, "short", "DOOM.EXE")
    os.mkdir(os.path.dirname(short))
    with open(game, "rb") as f:
        folder = {"doom.exe": f.read()}
    with open(short, "wb") as f:
        f.write(folder["doom.exe"][:-1])

    # The best of three first loads, each in a browser of its own with
    # nothing cached, meets the target: one slow run on a busy machine says
    # nothing of the page.
    url = "file://" + PAGE
    readies, shows = [], []
    for _ in range(TRIES - 1):
        spare = start_browser(downloads)
        try:
            timed_load(spare, url, game, readies, shows)
        finally:
            spare.quit()
    driver = start_browser(downloads)
    timings = []
    try:
        timed_load(driver, url, game, readies, shows,
                   lambda: axe_check(driver, "empty"))
        ready, shown = min(readies), min(shows)
        check(ready < TARGET_MS and shown < TARGET_MS,
              f"the best of {TRIES} loads is ready {ready:.1f} ms after "
              f"navigation and shows the table {shown:.1f} ms after the game "
              f"file is added, not both under {TARGET_MS} ms: "
              f"{readies}, {shows}")
        check_look(driver)
        axe_check(driver, "folder loaded")

        cycle = [["-rt", "table"], ["-rb", "table"], "edit",
                 ["-pt", "table"], ["-pb", "table"], ["-ct", "table", "table"],
                 ["-cb", "table", "copy", "-con"], ["-e", "copy", "3", "9"]]
        for step in cycle:
            if step == "edit":
                folder = edit_in_page(driver, downloads, folder, "TABLE.FRT",
                                      "$1\n10 1 4 88 0 0 0\n")
            else:
                folder = compare_run(driver, downloads, folder, step, timings)
        driver.save_screenshot(SCREENSHOT)
        # The usage screen names the program; a file in a sub-folder.
        check_api(driver, folder, [])
        check_api(driver, dict(folder, **{"SUB/KEEP": b"\x00\xff"}),
                  ["-rb", "sub/t"])

        folder = check_guard(driver, downloads, folder, timings)

        # A warning with status 0 is still done, and it names its line.
        warned = os.path.join(work, "WARN.FRT")
        with open(warned, "wb") as f:
            f.write(b".FORVERSION 1.2\r\n\r\n$600\r\n1 2 3 4 5 6 7\r\n")
        add_file(driver, warned)
        with open(warned, "rb") as f:
            folder["WARN.FRT"] = f.read()
        folder = compare_run(driver, downloads, folder, ["-pt", "warn"],
                             timings)
        check(driver.find_elements(
            By.XPATH, '//ul[@id="line-links"]//button'
            '[.="Show line 4 of WARN.FRT"]') != [],
            "the warning's line has no link")

        # Put back, a file keeps its byte order mark and bytes that are
        # not UTF-8, such as a frame name's.
        odd = os.path.join(work, "ODD.FRT")
        with open(odd, "wb") as f:
            f.write(b"\xef\xbb\xbf.FORVERSION 1.2\r\n\r\n\r\n"
                    b"$ Entry #0 -- \xe9T\x80\r\n1 2 3 4 5 6 7\r\n")
        add_file(driver, odd)
        with open(odd, "rb") as f:
            folder["ODD.FRT"] = f.read()
        folder = edit_in_page(driver, downloads, folder, "ODD.FRT",
                              "$1\n9 9 9 9 9 9 9\n")

        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 360, "height": 740, "deviceScaleFactor": 1,
            "mobile": True})
        check_phone(driver)
        if os.environ.get("QUILLORN_PHONE_SHOT"):
            driver.save_screenshot(os.environ["QUILLORN_PHONE_SHOT"])
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

        # The same game folder with a game file one byte short.
        driver.find_element(
            By.XPATH, '//ul[@id="files"]/li[span[starts-with(., "doom.exe (")]]'
            '/button[.="Remove"]').send_keys(Keys.ENTER)
        add_file(driver, short)
        folder.pop("doom.exe")
        with open(short, "rb") as f:
            folder["DOOM.EXE"] = f.read()
        compare_run(driver, downloads, folder, ["-rt", "refused"], timings)

        check_quiet(driver, url)
    finally:
        driver.quit()
        shutil.rmtree(work, ignore_errors=True)

    return report.finish("page", [
        f"quillorn.html: {size} bytes of the {BUDGET} allowed, "
        f"best of {TRIES}: ready {ready:.1f} ms after navigation, the table "
        f"of a game file shown {shown:.1f} ms after it was added, the target "
        f"{TARGET_MS} ms (each load: {', '.join(f'{x:.0f}' for x in readies)}"
        f"; {', '.join(f'{x:.0f}' for x in shows)} ms)",
        f"{'run':40} {'page ms':>8} {'native ms':>10}"] + [
        f"{what:40} {page_ms:8.1f} {native_ms:10.1f}"
        for what, page_ms, native_ms in timings])


if __name__ == "__main__":
    sys.exit(main())
