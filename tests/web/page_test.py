#!/usr/bin/python3
"""Opens quillorn.html from the disk in headless Chromium and carries out a
whole dump-edit-patch cycle, each of the seven commands, through the page's
own controls. Every run must show what the Linux program prints for the same
run on the same folder, and every file the page offers for download must be
that program's file, byte for byte. A game file of the wrong size must get
the program's refusal, and the browser must make no network request.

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

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    print("no Selenium for this python3: skipped")
    sys.exit(77)

PAGE, NATIVE, MAKE_GAME, SCREENSHOT = map(os.path.abspath, sys.argv[1:5])
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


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


def run_in_page(driver, args):
    """Fills in the controls for `args` and runs them with the keyboard."""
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
    runs = driver.find_element(By.TAG_NAME, "body").get_attribute("data-runs")
    driver.find_element(By.ID, "run").send_keys(Keys.ENTER)
    WebDriverWait(driver, 10).until(
        lambda d: d.find_element(By.TAG_NAME, "body")
        .get_attribute("data-runs") != runs)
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


def compare_run(driver, downloads, folder, args, timings):
    """Runs `args` in the page and natively; returns the folder after."""
    what = "quillorn " + " ".join(args)
    shown = run_in_page(driver, args)
    status, out, err, after, native_ms = native_run(folder, args)
    timings.append((what, shown["ms"], native_ms))
    check(shown["status"].startswith(f"{what}: exit status {status} "),
          f"{what}: page shows {shown['status']!r}, status {status}")
    check(shown["stdout"] == out,
          f"{what}: stdout {shown['stdout']!r}, not {out!r}")
    check(shown["stderr"] == err,
          f"{what}: stderr {shown['stderr']!r}, not {err!r}")
    changed = sorted(n for n in after if folder.get(n) != after[n])
    check(shown["changed"] == changed,
          f"{what}: page offers {shown['changed']}, not {changed}")
    for name in changed:
        got = download(driver, downloads, "changed", name)
        check(got == after[name], f"{what}: download of {name} differs")
    return after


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


def check_api(driver, folder, args):
    """window.quillorn.run() as the README documents it, against the Linux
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


def requests_made(driver):
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def main():
    # The README promises no more than this.
    size = os.path.getsize(PAGE)
    check(size < 250_000, f"quillorn.html is {size} bytes, not under 250 KB")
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

    driver = start_browser(downloads)
    timings = []
    try:
        url = "file://" + PAGE
        driver.get(url)
        WebDriverWait(driver, 10).until(
            lambda d: d.find_element(By.TAG_NAME, "body")
            .get_attribute("data-ready"))
        ready = float(driver.find_element(By.TAG_NAME, "body")
                      .get_attribute("data-ready"))
        driver.find_element(By.ID, "pick").send_keys(game)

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

        # A phone's width: nothing may stick out sideways.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 360, "height": 740, "deviceScaleFactor": 1,
            "mobile": True})
        wide = driver.execute_script(
            "return document.documentElement.scrollWidth")
        check(wide <= 360, f"at a phone's width the page is {wide} px wide")
        if os.environ.get("QUILLORN_PHONE_SHOT"):
            driver.save_screenshot(os.environ["QUILLORN_PHONE_SHOT"])
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

        # The same game folder with a game file one byte short.
        driver.find_element(
            By.XPATH, '//ul[@id="files"]/li[span[starts-with(., "doom.exe (")]]'
            '/button[.="Remove"]').send_keys(Keys.ENTER)
        driver.find_element(By.ID, "pick").send_keys(short)
        folder.pop("doom.exe")
        with open(short, "rb") as f:
            folder["DOOM.EXE"] = f.read()
        compare_run(driver, downloads, folder, ["-rt", "refused"], timings)

        seen = requests_made(driver)
        check(url in seen, "the network log does not show the page itself")
        requests = [u for u in seen if u != url and not u.startswith("blob:")]
        check(requests == [], f"the page made network requests: {requests}")
        errors = [e["message"] for e in driver.get_log("browser")
                  if e["level"] == "SEVERE"]
        check(errors == [], f"the page logged errors: {errors}")
    finally:
        driver.quit()
        shutil.rmtree(work, ignore_errors=True)

    print(f"quillorn.html: {size} bytes, "
          f"ready {ready:.1f} ms after navigation")
    print(f"{'run':40} {'page ms':>8} {'native ms':>10}")
    for what, page_ms, native_ms in timings:
        print(f"{what:40} {page_ms:8.1f} {native_ms:10.1f}")
    if failures:
        print(f"{len(failures)} checks failed")
        return 1
    print("page test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
