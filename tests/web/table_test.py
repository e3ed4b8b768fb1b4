#!/usr/bin/python3
"""Drives the page's frame table in headless Chromium, by keyboard and
pointer, and holds everything it shows to the Linux program: its rows and
names to -rt of the same game file, a patch's highlighted changes to what -pt
or -pb then does to that game file, value by value, and a value changed in a
cell to the file the page writes and to the game file that -pt makes of it.
Refused cell values must write nothing, and the browser must make no network
request.

Usage: table_test.py PAGE NATIVE_PROGRAM MAKE_GAME SCREENSHOT
Exits with 77 (skipped) when Selenium or Chromium is missing.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

if sys.argv[1:] in (["-h"], ["--help"]):
    print(__doc__)
    sys.exit(0)
if len(sys.argv) != 5:
    sys.exit(__doc__)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_test  # noqa: E402  (exits 77 without Selenium)
from page_test import check, native_run  # noqa: E402

from selenium.webdriver.common.action_chains import ActionChains  # noqa
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa

TABLE_AT = 555944
HEADER = b".FORVERISON 1.2\r\n\r\n\r\n"


def table_of(game):
    """The 512 entries of a game file, each as its seven values."""
    return [[int.from_bytes(game[TABLE_AT + 28 * n + 4 * f:][:4], "little")
             for f in range(7)] for n in range(512)]


def native_blocks(folder):
    """-rt of `folder` natively: entry number -> (name, values, block)."""
    status, _, _, after, _ = native_run(folder, ["-rt", "t"])
    assert status == 0
    text = after["T.FRT"].decode("latin-1")
    return {int(m[1]): (m[2], [int(v) for v in m[3].split()], m[0])
            for m in re.finditer(
                r"^\$ Entry #(\d+) -- (.*)\r\n(.*)\r\n\r\n", text, re.M)}


def native_changes(folder, args):
    """The values that `args` natively changes in the folder's game file,
    as (entry, field, old, new), what it printed on standard error, its
    status and the folder after."""
    status, _, err, after, _ = native_run(folder, args)
    before, now = table_of(folder["doom.exe"]), table_of(after["doom.exe"])
    return [(n, f, before[n][f], now[n][f]) for n in range(512)
            for f in range(7) if before[n][f] != now[n][f]], err, status, after


def box(driver, name):
    return driver.find_element(By.ID, "table-box").get_attribute(name)


def after_update(driver, action):
    """Does `action` and waits for the table to finish what it started."""
    before = box(driver, "data-updates")
    action()
    WebDriverWait(driver, 20).until(
        lambda d: box(d, "data-updates") != before)


def shown_rows(driver):
    """Every row: entry number, name and seven values; a changed cell is
    the pair (old, new), and hidden rows are left out."""
    return driver.execute_script("""
        return Array.from(document.querySelectorAll('#frames-body tr'))
          .filter((tr) => !tr.hidden).map((tr) => {
            const c = Array.from(tr.children);
            return [c[0].textContent].concat(
              c.slice(1).map((td) => td.querySelector('.old') ?
                td.textContent.split(' \u2192 ') : td.textContent));
          });""")


def shown_changes(driver):
    return [(int(r[0]), f, int(c[0]), int(c[1])) for r in shown_rows(driver)
            for f, c in enumerate(r[2:]) if isinstance(c, list)]


def note(driver):
    return driver.find_element(By.ID, "table-note").text


def messages(driver):
    return driver.execute_script(
        "return document.getElementById('table-messages').textContent")


def add_file(driver, work, name, data):
    path = os.path.join(work, "add", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    after_update(driver, lambda: driver.find_element(By.ID, "pick")
                 .send_keys(path))


def show_patch(driver, name):
    after_update(driver, lambda: Select(driver.find_element(
        By.ID, "table-patch")).select_by_value(name))


def check_patch(driver, folder, name, option):
    """The page's view of patch `name` against -pt/-pb of it natively."""
    show_patch(driver, name)
    expected, err, status, after = native_changes(folder, [option, name])
    got = shown_changes(driver)
    check(got == expected, f"{name}: the table shows {got}, not {expected}")
    old, new = native_blocks(folder), native_blocks(after)
    names = [(int(r[0]), r[1]) for r in shown_rows(driver)
             if isinstance(r[1], list)]
    renamed = [(n, [old[n][0], new[n][0]]) for n in range(512)
               if old[n][0] != new[n][0]]
    check(names == renamed, f"{name}: the names change as {names}, "
          f"not {renamed}")
    if status != 0:
        check(messages(driver) == err.strip(),
              f"{name}: the table says {messages(driver)!r}, not {err!r}")
        check("could not be read" in note(driver), f"{name}: {note(driver)}")
        return
    entries = len({c[0] for c in expected})
    count = (f"changes {entries} of the 512 entries ({len(expected)} value"
             f"{'' if len(expected) == 1 else 's'})" if expected
             else "changes no entry")
    check(count in note(driver), f"{name}: the note is {note(driver)!r}")
    check(messages(driver) == err.strip(),
          f"{name}: the warnings shown are {messages(driver)!r}, not {err!r}")


def active(driver):
    return driver.switch_to.active_element


def edit_active_cell(driver, typed, finish=Keys.ENTER):
    """Opens the focused cell with Enter, types `typed` over its value."""
    active(driver).send_keys(Keys.ENTER)
    field = active(driver)
    check(field.tag_name == "input", "Enter does not open the cell")
    field.send_keys(Keys.CONTROL, "a", Keys.BACKSPACE)
    field.send_keys(typed)
    field.send_keys(finish)
    return field


def find(driver, typed):
    box = driver.find_element(By.ID, "table-find")
    box.clear()
    box.send_keys(" ", Keys.BACKSPACE)  # clear() alone sends no input event
    box.send_keys(typed)
    return box


def go_to(driver, entry, field):
    """Finds the entry with the find box and walks to the field by arrow."""
    find(driver, str(entry)).send_keys(Keys.ENTER)
    for _ in range(field):
        active(driver).send_keys(Keys.ARROW_RIGHT)
    cell = active(driver)
    check(cell.get_attribute("cellIndex") == str(field + 2) and
          cell.find_element(By.XPATH, "..").text.startswith(f"{entry} "),
          f"the keyboard did not reach entry {entry}, field {field}")
    return cell


def folder_file(driver, name):
    data = driver.execute_script(
        "const f = window.quillornPage.folder()[arguments[0]];"
        "return f ? Array.from(f) : null;", name)
    return None if data is None else bytes(data)


def check_edit(driver, folder, entry, field, value, before,
               name="CHANGES.FRT"):
    """The file the edit wrote: what it held, then one block, the one the
    program writes for that entry once -pt has applied the file."""
    wrote = folder_file(driver, name)
    status, _, _, after, _ = native_run(dict(folder, **{name: wrote}),
                                        ["-pt", name])
    check(status == 0, "-pt refuses the file the page wrote")
    check(table_of(after["doom.exe"])[entry][field] == value,
          f"entry {entry} field {field} is not {value} after -pt")
    block = native_blocks(after)[entry][2].encode("latin-1")
    check(wrote == (before or HEADER) + block,
          f"{name} holds {wrote[len(before or b''):]!r}, not {block!r}")
    shown = [c for c in shown_changes(driver) if c[:2] == (entry, field)]
    check([c[3] for c in shown] == [value],
          f"the table shows {shown} for entry {entry}, field {field}")
    return wrote


def refused_values(driver, folder):
    """Values that a cell refuses: nothing written, the message tied to it."""
    cell = go_to(driver, 30, 4)
    before = folder_file(driver, "CHANGES.FRT")
    for typed in ["-1", "+5", " 5", "5 ", "4294967296", "99999999999", "",
                  "1e3", "0x10", "1.5"]:
        field = edit_active_cell(driver, typed)
        error = driver.find_element(By.ID, "table-cell-error")
        check(field.get_attribute("aria-invalid") == "true" and
              field.get_attribute("aria-describedby") == "table-cell-error"
              and error.is_displayed() and "0 to 4294967295" in error.text,
              f"{typed!r} is not refused at the cell")
        if typed == "-1":
            page_test.axe_check(driver, "a cell refusing its value")
        check(folder_file(driver, "CHANGES.FRT") == before,
              f"{typed!r} changed CHANGES.FRT")
        field.send_keys(Keys.ESCAPE)
        check(active(driver) == cell and not error.is_displayed(),
              f"Escape after {typed!r} does not go back to the cell")
    old = cell.text
    edit_active_cell(driver, "77", Keys.ESCAPE)
    check(cell.text == old and folder_file(driver, "CHANGES.FRT") == before,
          "Escape does not leave the cell as it was")

    # A file to write to that is not a text patch file.
    target = driver.find_element(By.ID, "table-target")
    target.clear()
    target.send_keys("BAD.FRB")
    cell.click()
    field = edit_active_cell(driver, "5")
    error = driver.find_element(By.ID, "table-target-error")
    check(error.is_displayed() and target.get_attribute("aria-invalid") ==
          "true" and field.get_attribute("aria-invalid") == "true" and
          folder_file(driver, "BAD.FRB") is None and
          folder_file(driver, "CHANGES.FRT") == before,
          "a binary patch file is taken to write changes to")
    field.send_keys(Keys.ESCAPE)


def edits(driver, work, folder):
    # By keyboard alone: the tab stop after "Write changes to" is a cell.
    driver.find_element(By.ID, "table-target").send_keys(Keys.TAB)
    check(active(driver).get_attribute("tabindex") == "0" and
          active(driver).tag_name == "td", "Tab does not reach the table")
    check(driver.find_element(By.ID, "table-target").get_attribute("value")
          == "CHANGES.FRT", "the page does not offer CHANGES.FRT")
    go_to(driver, 12, 2)
    after_update(driver, lambda: edit_active_cell(driver, "0042"))
    check(Select(driver.find_element(By.ID, "table-patch"))
          .first_selected_option.get_attribute("value") == "CHANGES.FRT",
          "the table does not show CHANGES.FRT after an edit")
    wrote = check_edit(driver, folder, 12, 2, 42, None)

    # By pointer: field 0 picks the name in the heading the program writes.
    find(driver, "")
    cell = driver.find_element(
        By.CSS_SELECTOR, "#frames-body tr:nth-child(21) td:nth-child(3)")
    ActionChains(driver).double_click(cell).perform()
    field = active(driver)
    field.send_keys(Keys.CONTROL, "a", Keys.BACKSPACE)
    after_update(driver, lambda: field.send_keys("7", Keys.ENTER))
    wrote = check_edit(driver, folder, 20, 0, 7, wrote)
    go_to(driver, 511, 6)
    after_update(driver, lambda: edit_active_cell(driver, "4294967295"))
    check_edit(driver, folder, 511, 6, 4294967295, wrote)
    refused_values(driver, folder)
    folder = dict(folder, **{"CHANGES.FRT": folder_file(driver, "CHANGES.FRT")})

    # A file of the folder named in another spelling, whose last line has
    # no line break: the block goes on a line of its own.
    kept = b".FORVERISON 1.2\r\n$1\r\n1 2 3 4 5 6 7"
    add_file(driver, work, "noeol.frt", kept)
    target = driver.find_element(By.ID, "table-target")
    target.clear()
    target.send_keys("NoEol")
    go_to(driver, 40, 3)
    after_update(driver, lambda: edit_active_cell(driver, "5"))
    check_edit(driver, folder, 40, 3, 5, kept + b"\r\n", "noeol.frt")
    check(target.get_attribute("value") == "noeol.frt",
          "the page does not name the file it wrote to")
    return dict(folder, **{"noeol.frt": folder_file(driver, "noeol.frt")})


def guarded_edit(driver, folder):
    """A cell's change waits for the changes of its file that the editing
    area holds and that are not put back, and goes on once they are kept."""
    before = folder_file(driver, "CHANGES.FRT")
    page_test.open_in_editor(driver, "CHANGES.FRT")
    editor = driver.find_element(By.ID, "editor")
    editor.send_keys(Keys.CONTROL, Keys.END)
    editor.send_keys("$3\n1 1 1 1 1 1 1")
    target = driver.find_element(By.ID, "table-target")
    target.clear()
    target.send_keys("CHANGES.FRT")
    go_to(driver, 60, 1)
    edit_active_cell(driver, "9")
    check(driver.find_element(By.ID, "guard").is_displayed() and
          folder_file(driver, "CHANGES.FRT") == before,
          "a cell's change is written over changes not put back")
    page_test.axe_check(driver, "a cell's change held up by the editor")
    kept = before + b"$3\r\n1 1 1 1 1 1 1"
    page_test.press(driver, "keep")
    # The kept changes go into the folder first, then the cell's block.
    WebDriverWait(driver, 20).until(
        lambda d: folder_file(d, "CHANGES.FRT") not in (before, kept) and
        d.find_elements(By.CSS_SELECTOR, "#frames-body input") == [] and
        any(c[:2] == (60, 1) for c in shown_changes(d)))
    check_edit(driver, folder, 60, 1, 9, kept + b"\r\n")
    check(driver.find_element(By.ID, "editor").get_attribute("value") ==
          folder_file(driver, "CHANGES.FRT").decode().replace("\r\n", "\n"),
          "the editing area does not show the cell's change")
    page_test.press(driver, "cancel")
    return dict(folder, **{"CHANGES.FRT": folder_file(driver, "CHANGES.FRT")})


def stored_during_run(driver):
    """A file stored while a run goes on is still in the folder after it:
    the run's result does not replace the folder under it."""
    runs = page_test.runs_so_far(driver)
    driver.execute_script(
        "document.getElementById('run').click();"
        "Promise.resolve().then(() => window.quillornPage.store('LATE.FRT',"
        "  () => new Uint8Array([65])));")
    WebDriverWait(driver, 20).until(
        lambda d: page_test.runs_so_far(d) != runs)
    check(folder_file(driver, "LATE.FRT") == b"A",
          "a file stored during a run is lost")


def filters(driver, native, patched, changed):
    """The filter and the find box, with a patch shown: names are found
    as the game has them and as the patch makes them."""
    only = driver.find_element(By.ID, "table-only")
    only.send_keys(Keys.SPACE)
    rows = sorted(int(r[0]) for r in shown_rows(driver))
    check(rows == changed, f"only the changed entries shows {rows}")
    only.send_keys(Keys.SPACE)
    for typed in ["9", "300", native[5][0].lower(), native[7][0][:2]]:
        find(driver, typed)
        rows = [int(r[0]) for r in shown_rows(driver)]
        expected = [n for n in range(512) if str(n) == typed or
                    typed.lower() in native[n][0].lower() or
                    typed.lower() in patched[n][0].lower()]
        check(rows == expected, f"finding {typed!r} shows {rows}")
    find(driver, "no such name")
    check(shown_rows(driver) == [] and driver.find_element(
        By.ID, "table-none").is_displayed(), "a find of nothing shows rows")
    find(driver, "")


def main():
    work = tempfile.mkdtemp(prefix="quillorn-table-")
    downloads = os.path.join(work, "downloads")
    os.mkdir(downloads)
    subprocess.run([page_test.MAKE_GAME], cwd=work, check=True)
    with open(os.path.join(work, "doom.exe"), "rb") as f:
        folder = {"doom.exe": f.read()}

    driver = page_test.start_browser(downloads)
    timings = {}
    try:
        url = "file://" + page_test.PAGE
        driver.get(url)
        WebDriverWait(driver, 10).until(
            lambda d: box(d, "data-updates"))
        check("Add DOOM.EXE" in note(driver) and not driver.find_element(
            By.ID, "table-tools").is_displayed(), "the empty table shows more")

        # The game's own table.
        after_update(driver, lambda: driver.find_element(By.ID, "pick")
                     .send_keys(os.path.join(work, "doom.exe")))
        timings["table rendered"] = float(box(driver, "data-render-ms"))
        timings["game read and shown, runs included"] = float(
            box(driver, "data-update-ms"))
        native = native_blocks(folder)
        rows = shown_rows(driver)
        expected = [[str(n), native[n][0]] + [str(v) for v in native[n][1]]
                    for n in range(512)]
        check(rows == expected, f"the table differs from -rt: {rows[:3]}")

        # Patches: blocks the reader takes in its own ways, an entry set to
        # what it holds, a warning, and entries set to zero, which a text
        # patch converted with -ct could not tell from the entries it lacks.
        table = table_of(folder["doom.exe"])
        patch = (".forversion 1.20\r\n$ Entry #3 -- ABCDEFGH\r\n"
                 "1 2 3\r\nwords\r\n4 5 6 7\r\n\r\n$9\r\n" +
                 " ".join(map(str, table[9])) + "\r\n$600\r\n1 2 3 4 5 6 7"
                 "\r\n$12\r\n" + "0 " * 7 + "\r\n$0\r\n" + "0 " * 7 + "\r\n"
                 "$12 later wins\r\n9 0 0 0 0 0 -4\r\n").encode()
        add_file(driver, work, "PATCH.FRT", patch)
        folder["PATCH.FRT"] = patch
        check_patch(driver, folder, "PATCH.FRT", "-pt")
        page_test.axe_check(driver, "table shown with a patch")
        timings["patch compared"] = float(box(driver, "data-compare-ms"))
        timings["patch read and shown, runs included"] = float(
            box(driver, "data-update-ms"))
        changes = native_changes(folder, ["-pt", "PATCH.FRT"])
        filters(driver, native, native_blocks(changes[3]),
                sorted({c[0] for c in changes[0]}))
        driver.execute_script(
            "document.getElementById('table-only').click();"
            "document.activeElement.blur()")
        driver.find_element(By.ID, "table-box").screenshot(
            page_test.SCREENSHOT)
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 360, "height": 740, "deviceScaleFactor": 1,
            "mobile": True})
        wide = driver.execute_script(
            "return document.documentElement.scrollWidth")
        check(wide <= 360, f"at a phone's width the page is {wide} px wide")
        page_test.axe_check(driver, "table at a phone's width")
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        driver.execute_script("document.getElementById('table-only').click()")

        bin_patch = bytearray(native_run(folder, ["-rb", "b"])[3]["B.FRB"])
        bin_patch[4 + 28 * 100 + 8:][:4] = (123456).to_bytes(4, "little")
        bin_patch[4 + 28 * 5:][:1] = b"\x63"
        every = bin_patch[:4] + b"".join(
            ((v + 1) % 2**32).to_bytes(4, "little")
            for row in table for v in row)
        for name, data in [("B.FRB", bytes(bin_patch)),
                           ("EVERY.FRB", bytes(every)),
                           ("SHORT.FRB", bytes(bin_patch[:-1])),
                           ("OLD.FRT", b".FORVERISON 1.3\r\n$1\r\n1\r\n")]:
            add_file(driver, work, name, data)
            folder[name] = data
            check_patch(driver, folder, name,
                        "-pb" if name.endswith("FRB") else "-pt")
            if name == "EVERY.FRB":
                timings["patch of every value compared"] = float(
                    box(driver, "data-compare-ms"))

        # -pt in the page changes the game: the table reads it anew, and the
        # patch it took then changes nothing.
        show_patch(driver, "PATCH.FRT")
        after_update(driver, lambda: page_test.compare_run(
            driver, downloads, folder, ["-pt", "patch"], []))
        folder = native_run(folder, ["-pt", "patch"])[3]
        check("changes no entry" in note(driver) and not
              shown_changes(driver), f"after -pt the table: {note(driver)}")

        folder = edits(driver, work, folder)
        folder = guarded_edit(driver, folder)
        page_test.compare_run(driver, downloads, folder, ["-pt", "changes"],
                              [])

        # A game file one byte short: the program's refusal.
        short = {"DOOM.EXE": folder["doom.exe"][:-1]}
        driver.find_element(
            By.XPATH, '//ul[@id="files"]/li[span[starts-with(., "doom.exe (")]]'
            '/button[.="Remove"]').send_keys(Keys.ENTER)
        add_file(driver, work, "DOOM.EXE", short["DOOM.EXE"])
        _, out, err, _, _ = native_run(short, ["-rb", "x"])
        check(messages(driver) == (out + err).strip() and
              "refused" in note(driver) and not shown_rows(driver),
              f"a short game file shows {messages(driver)!r}")

        stored_during_run(driver)

        page_test.check_quiet(driver, url)
    finally:
        driver.quit()
        shutil.rmtree(work, ignore_errors=True)

    return page_test.report.finish(
        "table", [f"{what}: {ms:.1f} ms" for what, ms in timings.items()])


if __name__ == "__main__":
    sys.exit(main())
