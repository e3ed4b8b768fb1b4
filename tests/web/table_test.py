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
        const value = (td) => {
          const old = td.querySelector('.old');
          const num = td.querySelector('.num') || td;
          if (old) return [old.textContent, num.lastChild.textContent.trim()];
          return td.firstChild ? td.firstChild.textContent : '';
        };
        return Array.from(document.querySelectorAll('#frames-body tr'))
          .filter((tr) => !tr.hidden).map((tr) => {
            const c = Array.from(tr.children);
            return [c[0].textContent].concat(c.slice(1).map(value));
          });""")


def meanings(driver):
    """What each value cell says beside its number, entry by entry."""
    return driver.execute_script("""
        return Array.from(document.querySelectorAll('#frames-body tr'),
          (tr) => Array.from(tr.children).slice(2).map((td) => {
            const m = td.querySelector('.mean');
            return m ? m.textContent : '';
          }));""")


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


def letter(v):
    low = v & 0x7FFF
    return chr(65 + low) if low < 26 else str(low)


def sprite_names(*tables):
    """Field 0 value -> frame name, from -rt headings of `tables`."""
    names = {}
    for blocks in tables:
        for name, values, _ in blocks.values():
            if values[0] < 105:
                names.setdefault(values[0], name)
    return names


def frame_of(names, values, n):
    v = values[n][0]
    return (names.get(v, "") if v < 105 else "no name") + " " + \
        letter(values[n][1])


def seconds(tics):
    return f"{tics / 35:.2f} s"


def expected_meanings(blocks):
    """What the game makes of each value, worked out here from -rt."""
    names = sprite_names(blocks)
    values = [blocks[n][1] for n in range(512)]
    out = []
    for n in range(512):
        sprite, frame, tics, action, nxt = values[n][:5]
        out.append([
            names.get(sprite, "") if sprite < 105 else "no name",
            letter(frame) + (" bright" if frame & 0x8000 else ""),
            "forever" if tics == 2**32 - 1 else seconds(tics),
            f"0x{action:X}",
            f"\u2192 {nxt} {frame_of(names, values, nxt)}" if nxt < 512
            else "none", "", ""])
    return out


def filters(driver, native, patched, changed):
    """The filter and the find box, with a patch shown: names are found
    as the game has them and as the patch makes them, with the frame letter
    as the patch makes it, and an action by its address."""
    only = driver.find_element(By.ID, "table-only")
    only.send_keys(Keys.SPACE)
    rows = sorted(int(r[0]) for r in shown_rows(driver))
    check(rows == changed, f"only the changed entries shows {rows}")
    only.send_keys(Keys.SPACE)
    names = sprite_names(patched, native)
    values = [patched[n][1] for n in range(512)]
    for typed in ["9", "300", native[5][0].lower(), native[7][0][:2],
                  frame_of(names, values, 205), "0xdeadBEEF"]:
        find(driver, typed)
        rows = [int(r[0]) for r in shown_rows(driver)]
        t = typed.lower()
        expected = [n for n in range(512) if str(n) == typed or (
            values[n][3] == int(t, 16) if t.startswith("0x") else
            t in native[n][0].lower() or t in patched[n][0].lower() or
            t in frame_of(names, values, n).lower())]
        check(rows == expected and expected,
              f"finding {typed!r} shows {rows}, not {expected}")
    find(driver, "no such name")
    check(shown_rows(driver) == [] and driver.find_element(
        By.ID, "table-none").is_displayed(), "a find of nothing shows rows")
    find(driver, "")


# Entries set to cover every way the game reads a value: (entry, field,
# value). Entries 220-222 loop, 225-226 stop.
CASES = [(200, 4, 0), (201, 4, 511), (202, 4, 512), (203, 0, 104),
         (204, 0, 105), (205, 1, 0x8003), (206, 1, 25), (207, 1, 26),
         (208, 1, 0x8000 | 700), (209, 1, 0x10001), (210, 2, 2**32 - 1),
         (211, 2, 0), (212, 2, 10), (213, 3, 0xDEADBEEF),
         (220, 4, 221), (221, 4, 222), (222, 4, 220), (220, 2, 4),
         (221, 2, 0), (222, 2, 6), (221, 1, 0x8001),
         (225, 4, 226), (226, 4, 512), (225, 2, 3), (226, 2, 2**32 - 1)]


def cover_cases(game):
    game = bytearray(game)
    for n, f, v in CASES:
        at = TABLE_AT + 28 * n + 4 * f
        game[at:at + 4] = v.to_bytes(4, "little")
    return bytes(game)


def check_meanings(driver, folder, what):
    expected = expected_meanings(native_blocks(folder))
    got = meanings(driver)
    wrong = [(n, f, got[n][f], expected[n][f]) for n in range(512)
             for f in range(7) if got[n][f] != expected[n][f]]
    check(wrong == [], f"{what}: the meanings differ: {wrong[:6]}")
    heads = [th.text for th in driver.find_elements(
        By.CSS_SELECTOR, "#frames thead th")]
    check(heads == ["Entry", "Frame name", "Sprite", "Frame", "Duration",
                    "Action", "Next", "Misc 1", "Misc 2"],
          f"the headings are {heads}")


def sequence_text(driver):
    return driver.execute_script("""
        const t = (id) => document.getElementById(id);
        const items = (id) => Array.from(t(id).children, (li) =>
          li.textContent);
        return [t('sequence-title').textContent, items('sequence-steps'),
                t('sequence-total').textContent, items('sequence-from'),
                t('sequence').hidden];""")


def expected_sequence(folder, start, changed=()):
    blocks = native_blocks(folder)
    names = sprite_names(blocks)
    values = [blocks[n][1] for n in range(512)]
    steps, n = [], start
    while n < 512 and n not in steps:
        steps.append(n)
        n = values[n][4]
    items, tics, forever = [], 0, False
    for m in steps:
        t = values[m][2]
        forever = forever or t == 2**32 - 1
        tics += 0 if t == 2**32 - 1 else t
        items.append(f"Entry {m}: {frame_of(names, values, m)}" +
                     (", bright" if values[m][1] & 0x8000 else "") + ", " +
                     ("forever" if t == 2**32 - 1 else
                      f"{t} tics ({seconds(t)})") +
                     (" changed" if m in changed else ""))
    total = ("forever" if forever else f"{tics} tics, {seconds(tics)}") + \
        f" over {len(steps)} step{'s' if len(steps) != 1 else ''}, " + \
        (f"then loops back to entry {n}" if n < 512 else "then stops")
    came = [f"Entry {m}: {frame_of(names, values, m)}" for m in range(512)
            if values[m][4] == start]
    return [f"The sequence of entry {start} ({frame_of(names, values, start)})",
            items, f"In all: {total}.", came, False]


def sequences(driver, folder, timings):
    """A loop chosen by keyboard, one that stops by pointer, and a link of
    the sequence that leads to its row."""
    go_to(driver, 220, 0)
    active(driver).send_keys(Keys.ARROW_LEFT)
    check(active(driver).get_attribute("id") == "entry-220",
          "the arrow does not reach the entry's number")
    active(driver).send_keys(Keys.ENTER)
    got = sequence_text(driver)
    check(got == expected_sequence(folder, 220), f"the loop shows {got}")
    timings["sequence shown"] = float(driver.find_element(
        By.ID, "sequence").get_attribute("data-ms"))
    axe_all(driver, "a sequence open")
    shot(driver, "quillorn-sequence.png", "#sequence", 218)
    find(driver, "")
    driver.find_element(By.ID, "entry-225").click()
    got = sequence_text(driver)
    check(got == expected_sequence(folder, 225), f"the stop shows {got}, "
          f"not {expected_sequence(folder, 225)}")
    link = driver.find_element(By.CSS_SELECTOR,
                               '#sequence-steps a[data-to="226"]')
    link.send_keys(Keys.ENTER)
    check(active(driver).get_attribute("id") == "entry-226",
          "a step of the sequence does not lead to its row")
    # The Next value's link, by keyboard.
    go_to(driver, 200, 4)
    active(driver).send_keys(Keys.SHIFT, Keys.ENTER)
    check(active(driver).get_attribute("id") == "entry-0",
          "Shift+Enter on Next does not go to the entry it names")


def sequence_through_patch(driver, work, folder):
    values = native_blocks(folder)[221][1]
    patch = b".FORVERISON 1.2\r\n$221\r\n" + " ".join(
        map(str, values[:4] + [225] + values[5:])).encode() + b"\r\n"
    add_file(driver, work, "SEQ.FRT", patch)
    show_patch(driver, "SEQ.FRT")
    driver.find_element(By.ID, "entry-220").click()
    after = native_run(dict(folder, **{"SEQ.FRT": patch}),
                       ["-pt", "SEQ"])[3]
    got = sequence_text(driver)
    check(got == expected_sequence(after, 220, {221}),
          f"the patched sequence shows {got}")
    show_patch(driver, "")
    return dict(folder, **{"SEQ.FRT": patch})


def axe_all(driver, state):
    """axe-core with every rule it has, the experimental ones too."""
    if os.path.exists(page_test.AXE) and not driver.execute_script(
            "return !!window.axe"):
        with open(page_test.AXE, encoding="utf-8") as f:
            driver.execute_script(f.read())
    if os.path.exists(page_test.AXE):
        driver.execute_script("""
            axe.configure({rules: axe.getRules().map((r) => ({
              id: r.ruleId, enabled: true}))});""")
    page_test.axe_check(driver, state + ", all rules")


def block(values, n):
    return f"$ Entry #{n} -- X\r\n" + " ".join(map(str, values)) + "\r\n"


def native_combined(folder, first, second, changed, picked=()):
    """-pt of each patch in turn on a copy, then -e of the changed entries
    from it in entry order; an entry picked for the first patch comes from a
    copy patched the other way round."""
    def patched(order):
        now = folder
        for name in order:
            status, _, _, now, _ = native_run(now, ["-pt", name])
            assert status == 0
        return now
    later, earlier = patched([first, second]), patched([second, first])
    out = None
    runs = []
    for n in changed:
        mine = n in picked
        if runs and runs[-1][1] == n - 1 and runs[-1][2] == mine:
            runs[-1][1] = n
        else:
            runs.append([n, n, mine])
    for a, b, mine in runs:
        files = dict(earlier if mine else later)
        if out is not None:
            files["C.FRT"] = out
        status, _, _, after, _ = native_run(files, ["-e", "C", str(a),
                                                    str(b)])
        assert status == 0
        out = after["C.FRT"]
    return out


def two_patches(driver, work, folder, timings):
    """Two patches side by side: each one's changes, the conflicts counted
    in words, and the combined file against the program's own runs, with
    either patch winning a conflict."""
    table = table_of(folder["doom.exe"])
    find(driver, "")

    def patch(changes):
        text = ".FORVERISON 1.2\r\n"
        for n in sorted({c[0] for c in changes}):
            row = list(table[n])
            for m, f, v in changes:
                if m == n:
                    row[f] = v
            text += block(row, n)
        return text.encode()
    one = patch([(150, 2, 7), (151, 3, 1000), (152, 1, 5), (154, 6, 3)])
    two = patch([(151, 3, 2000), (152, 1, 6), (153, 0, 2), (154, 6, 3)])
    for name, data in [("ONE.FRT", one), ("TWO.FRT", two)]:
        add_file(driver, work, name, data)
        folder = dict(folder, **{name: data})
    show_patch(driver, "ONE.FRT")
    after_update(driver, lambda: Select(driver.find_element(
        By.ID, "table-patch2")).select_by_value("TWO.FRT"))
    timings["two patches compared"] = float(box(driver, "data-two-ms"))
    check("with 2 conflicts in 2 entries" in note(driver),
          f"two patches: the note is {note(driver)!r}")
    rows = {int(r[0]): r for r in shown_rows(driver)}
    got = {n: rows[n][2:] for n in range(150, 155)}
    t = table
    expected = {
        150: [str(v) if f != 2 else [str(v), "7"] for f, v in
              enumerate(t[150])],
        151: [str(v) if f != 3 else [str(v), "1000 / 2000"] for f, v in
              enumerate(t[151])],
        152: [str(v) if f != 1 else [str(v), "5 / 6"] for f, v in
              enumerate(t[152])],
        153: [str(v) if f != 0 else [str(v), "2"] for f, v in
              enumerate(t[153])],
        154: [str(v) if f != 6 else [str(v), "3"] for f, v in
              enumerate(t[154])]}
    check(got == expected, f"two patches show {got}, not {expected}")
    marks = driver.execute_script("""
        return [150, 151, 153, 154].map((n) => {
          const tr = document.getElementById('entry-' + n).parentNode;
          return Array.from(tr.querySelectorAll('.changed .tag, .conflict'),
            (e) => e.textContent.replace(/\\s+/g, ' ').trim());
        });""")
    check(marks[0] == ["1"] and marks[2] == ["2"] and marks[3] == ["1 2"] and
          "conflict" in marks[1][0], f"the cells are marked {marks}")
    axe_all(driver, "two patches with a conflict")
    shot(driver, "quillorn-patches.png", "#table-scroll", 150)

    changed = list(range(150, 155))
    expected = native_combined(folder, "ONE.FRT", "TWO.FRT", changed)
    name = driver.find_element(By.ID, "combine-name")
    check(name.get_attribute("value") == "COMBINED.FRT",
          f"combine offers {name.get_attribute('value')}")
    after_update(driver, lambda: page_test.press(driver, "combine"))
    WebDriverWait(driver, 20).until(
        lambda d: d.find_element(By.ID, "combine-note").text or
        d.find_element(By.ID, "combine-error").text)
    check(not driver.find_element(By.ID, "combine-error").text,
          driver.find_element(By.ID, "combine-error").text)
    timings["combined"] = float(box(driver, "data-combine-ms"))
    got = folder_file(driver, "COMBINED.FRT")
    check(got == expected, f"COMBINED.FRT holds {got!r}, not {expected!r}")
    check(Select(driver.find_element(By.ID, "table-patch"))
          .first_selected_option.get_attribute("value") == "COMBINED.FRT",
          "the combined file is not shown")
    folder = dict(folder, **{"COMBINED.FRT": got})
    axe_all(driver, "the combine result")
    show_patch(driver, "")
    check_patch(driver, folder, "COMBINED.FRT", "-pt")

    # The first patch wins entry 152 by the user's choice.
    show_patch(driver, "ONE.FRT")
    after_update(driver, lambda: Select(driver.find_element(
        By.ID, "table-patch2")).select_by_value("TWO.FRT"))
    Select(driver.find_element(By.ID, "pick-152")).select_by_value("1")
    cell = shown_rows(driver)[152][3]
    check(cell == [str(t[152][1]), "5 / 6"], f"the pick shows {cell}")
    page_test.set_field(driver, "combine-name", "mine")
    after_update(driver, lambda: page_test.press(driver, "combine"))
    got = folder_file(driver, "MINE.FRT")
    expected = native_combined(folder, "ONE.FRT", "TWO.FRT", changed, {152})
    check(got == expected, f"MINE.FRT holds {got!r}, not {expected!r}")
    show_patch(driver, "")
    check_patch(driver, dict(folder, **{"MINE.FRT": got}), "MINE.FRT", "-pt")
    show_patch(driver, "")
    return dict(folder, **{"MINE.FRT": got})


def apply_and_undo(driver, downloads, folder):
    """Changes wait in the file until Apply, which runs -pt; Undo puts the
    file's bytes back as they were before the change."""
    page_test.set_field(driver, "table-target", "STEPS")
    go_to(driver, 90, 2)
    after_update(driver, lambda: edit_active_cell(driver, "11"))
    first = folder_file(driver, "STEPS.FRT")
    apply_box = driver.find_element(By.ID, "table-apply")
    check("DOOM.EXE is not changed yet" in apply_box.text and
          driver.find_element(By.ID, "apply").text ==
          "Apply STEPS.FRT to DOOM.EXE", f"after a change: {apply_box.text}")
    check(driver.find_element(By.ID, "line").text == "quillorn -pt STEPS.FRT",
          "the command box does not offer -pt of the changes")
    go_to(driver, 91, 3)
    after_update(driver, lambda: edit_active_cell(driver, "12"))
    after_update(driver, lambda: page_test.press(driver, "undo"))
    check(folder_file(driver, "STEPS.FRT") == first,
          "Undo does not put the file back as it was")
    after_update(driver, lambda: page_test.press(driver, "undo"))
    check(folder_file(driver, "STEPS.FRT") is None,
          "Undo of the first change leaves a file")
    go_to(driver, 90, 2)
    after_update(driver, lambda: edit_active_cell(driver, "11"))
    check(folder_file(driver, "STEPS.FRT") == first, "the change is not redone")
    folder = dict(folder, **{"STEPS.FRT": first})
    status, _, _, after, _ = native_run(folder, ["-pt", "STEPS.FRT"])
    after_update(driver, lambda: page_test.press(driver, "apply"))
    WebDriverWait(driver, 20).until(
        lambda d: d.find_element(By.ID, "apply-download").is_displayed())
    said = driver.find_element(By.ID, "apply-note").text
    check(said == driver.find_element(By.ID, "outcome").text and
          said.startswith("Done: doom.exe changed"),
          f"Apply says {said!r}")
    check(not driver.find_element(By.ID, "undo").is_displayed(),
          "Undo is offered after Apply")
    axe_all(driver, "after Apply")
    driver.find_element(By.ID, "apply-download").send_keys(Keys.ENTER)
    got = page_test.wait_download(downloads, "doom.exe")
    check(got == after["doom.exe"],
          "the DOOM.EXE downloaded after Apply is not -pt's")
    return after


def focus_moved(driver, folder):
    """A cell focused by script, or by the find box, is the one Enter
    opens; a cell left by a click or Tab writes its change."""
    page_test.set_field(driver, "table-target", "FOCUS")
    find(driver, "")
    driver.execute_script(
        "document.querySelector('#frames-body tr:nth-child(71) "
        "td:nth-child(5)').focus()")
    after_update(driver, lambda: edit_active_cell(driver, "31"))
    wrote = check_edit(driver, folder, 70, 2, 31, None, "FOCUS.FRT")
    names = native_blocks(folder)
    find(driver, names[80][0] + " " + letter(names[80][1][1]))
    rows = [int(r[0]) for r in shown_rows(driver)]
    find(driver, names[80][0] + " " + letter(names[80][1][1])).send_keys(
        Keys.ENTER)
    after_update(driver, lambda: edit_active_cell(driver, "32"))
    find(driver, "")
    wrote = check_edit(driver, folder, rows[0], 0, 32, wrote, "FOCUS.FRT")
    # Left by a click on another cell, then by Tab.
    def open_cell(row, column, typed):
        driver.execute_script(
            "document.querySelector('#frames-body tr:nth-child(' +"
            "arguments[0] + ') td:nth-child(' + arguments[1] + ')').focus()",
            row, column)
        active(driver).send_keys(Keys.ENTER)
        active(driver).send_keys(Keys.CONTROL, "a", Keys.BACKSPACE)
        active(driver).send_keys(typed)
    open_cell(96, 8, "33")
    other = driver.find_element(By.CSS_SELECTOR,
                                "#frames-body tr:nth-child(98) td:nth-child(4)")
    after_update(driver, lambda: other.click())
    wrote = check_edit(driver, folder, 95, 5, 33, wrote, "FOCUS.FRT")
    check(active(driver) == other, "the click does not keep its cell")
    open_cell(97, 9, "34")
    after_update(driver, lambda: active(driver).send_keys(Keys.TAB))
    check_edit(driver, folder, 96, 6, 34, wrote, "FOCUS.FRT")
    check(active(driver).get_attribute("id") == "table-none" or
          active(driver).tag_name != "input", "Tab stays in the cell")


def shot(driver, name, selector, entry):
    """A screenshot for the README, beside the test's own."""
    driver.execute_script(
        "const row = document.getElementById('entry-' + arguments[0]);"
        "const box = document.getElementById('table-scroll');"
        "const head = document.querySelector('#frames thead');"
        "box.scrollLeft = 0;"
        "box.scrollTop += row.getBoundingClientRect().top -"
        "  head.getBoundingClientRect().bottom;"
        "document.activeElement.blur();", entry)
    driver.execute_script("document.querySelector(arguments[0])"
                          ".scrollIntoView()", selector)
    driver.find_element(By.CSS_SELECTOR, selector).screenshot(
        os.path.join(os.path.dirname(page_test.SCREENSHOT), name))


def widths(driver):
    """At 1280 px the table fits its box; at 360 px the entry, the name and
    two values show, and the first two columns stay while it scrolls."""
    def measure(width):
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": 800, "deviceScaleFactor": 1,
            "mobile": width < 600})
        return driver.execute_script("""
            const box = document.getElementById('table-scroll');
            box.scrollLeft = 0;
            box.scrollTop = 0;
            const r = box.getBoundingClientRect();
            const cols = Array.from(
              document.querySelectorAll('#frames-body tr:nth-child(10) > *'),
              (c) => c.getBoundingClientRect().right);
            box.scrollTop = 3000;
            box.scrollLeft = 3000;
            const head = document.querySelector('#frames thead th')
              .getBoundingClientRect();
            const row = document.getElementById('entry-300')
              .getBoundingClientRect();
            const sticky = [head.top - r.top, row.left - r.left];
            box.scrollLeft = 0;
            return {page: document.documentElement.scrollWidth,
                    wide: box.scrollWidth, room: box.clientWidth,
                    right: r.left + box.clientLeft + box.clientWidth,
                    cols: cols, sticky: sticky};""")
    wide = measure(1280)
    check(wide["page"] <= 1280 and wide["wide"] <= wide["room"],
          f"at 1280 px the table is {wide['wide']} px in {wide['room']}")
    axe_all(driver, "the table at 1280 px")
    phone = measure(360)
    check(phone["page"] <= 360 and phone["cols"][3] <= phone["right"] + 0.5,
          f"at 360 px the columns end at {phone['cols']}, the box at "
          f"{phone['right']}")
    check(all(abs(v) < 2 for v in phone["sticky"]),
          f"the header and the entry column move by {phone['sticky']}")
    # Every value by the keyboard: End shows the last one.
    go_to(driver, 10, 0)
    active(driver).send_keys(Keys.END)
    seen = driver.execute_script("""
        const c = document.activeElement.getBoundingClientRect();
        const b = document.getElementById('table-scroll')
          .getBoundingClientRect();
        return c.right <= b.right + 1 && c.left >= b.left;""")
    check(seen, "at 360 px End does not bring the last value into view")
    axe_all(driver, "the table at 360 px")
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    find(driver, "")


def main():
    work = tempfile.mkdtemp(prefix="quillorn-table-")
    downloads = os.path.join(work, "downloads")
    os.mkdir(downloads)
    subprocess.run([page_test.MAKE_GAME], cwd=work, check=True)
    with open(os.path.join(work, "doom.exe"), "rb") as f:
        folder = {"doom.exe": cover_cases(f.read())}
    with open(os.path.join(work, "doom.exe"), "wb") as f:
        f.write(folder["doom.exe"])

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
        check_meanings(driver, folder, "the game's own table")
        axe_all(driver, "the field meanings shown")
        shot(driver, "quillorn-named.png", "#table-scroll", 200)
        sequences(driver, folder, timings)
        find(driver, "")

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
        check_meanings(driver, native_changes(folder, ["-pt", "PATCH.FRT"])[3],
                       "PATCH.FRT shown")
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
        bin_patch[4 + 28 * 100 + 8:4 + 28 * 100 + 12] = (123456).to_bytes(
            4, "little")
        bin_patch[4 + 28 * 5] = 0x63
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

        folder = sequence_through_patch(driver, work, folder)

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
        folder = native_run(folder, ["-pt", "changes"])[3]
        folder = two_patches(driver, work, folder, timings)
        folder = apply_and_undo(driver, downloads, folder)
        focus_moved(driver, folder)
        widths(driver)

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
