// The folder's frame table as a table of entries. Every number comes from
// the program's own runs over a copy of the folder (the game's table from
// -rb, the names from the headings of -rt, a patch through -pt or -pb and
// then both, a changed entry's block from -cb), so the table shows only what
// the program itself reads and writes, and nothing it leaves stays behind.
(function () {
  'use strict';
  const page = window.quillornPage;
  const run = window.quillorn.run;
  const $ = (id) => document.getElementById(id);
  const ENTRIES = 512;
  const FIELDS = 7;
  const BIN_SIZE = 14340;
  const MAX = 4294967295;
  const PAGE_ROWS = 15;

  let game = null; // what the program read of the game file
  let view = null; // what it made of the patch file shown
  let shown = null; // the values in the cells, the patch's where it has one
  let shownNames = [];
  let changedEntry = [];
  let rows = [];
  let cells = [];
  let nameCells = [];
  let current = 0; // the value cell that holds the table's tab stop
  let editing = null;
  let token = 0;
  let pending = Promise.resolve();
  let chosen = '';
  let targetTouched = false;

  const upper = (name) => name.replace(/[a-z]/g, (c) => c.toUpperCase());
  const lower = (name) => name.replace(/[A-Z]/g, (c) => c.toLowerCase());

  function findName(folder, name) {
    if (name in folder) return name;
    return Object.keys(folder).find((n) => lower(n) === lower(name)) || null;
  }

  // A name for the program's output that no file of the folder can answer
  // to, so that a run never reads or replaces one of them instead.
  function scratchName(folder) {
    const taken = new Set(Object.keys(folder).map(upper));
    for (let i = 0; ; ++i) {
      const name = 'QTABLE' + i;
      if (!taken.has(name + '.FRB') && !taken.has(name + '.FRT')) return name;
    }
  }

  function same(a, b) {
    if (!a || !b || a.length !== b.length) return false;
    for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
    return true;
  }

  // One character per byte, so that offsets in the text are offsets in
  // the file.
  function bytesText(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 8192)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
    return text;
  }

  function said(result) {
    return (result.stdout + result.stderr).trim();
  }

  function valuesOf(frb) {
    const data = new DataView(frb.buffer, frb.byteOffset, frb.byteLength);
    const values = new Uint32Array(ENTRIES * FIELDS);
    for (let i = 0; i < values.length; ++i)
      values[i] = data.getUint32(4 + 4 * i, true);
    return values;
  }

  async function readTable(folder) {
    const scratch = scratchName(folder);
    const result = await run(['-rb', scratch], folder);
    const frb = result.files[scratch + '.FRB'];
    if (result.status !== 0 || !frb || frb.length !== BIN_SIZE)
      return { error: said(result) };
    return { frb: frb, values: valuesOf(frb) };
  }

  async function readGame(folder) {
    const table = await readTable(folder);
    if (table.error !== undefined) return table;
    const scratch = scratchName(folder);
    const result = await run(['-rt', scratch], folder);
    const frt = result.files[scratch + '.FRT'];
    if (result.status !== 0 || !frt) return { error: said(result) };
    const names = [];
    for (const m of bytesText(frt).matchAll(/^\$ Entry #(\d+) -- (.*)\r?$/gm))
      names[Number(m[1])] = m[2];
    table.names = names;
    return table;
  }

  // What the patch does to the game is what patching a copy of the folder
  // does to its table (and so to the names of a changed field 0). A text
  // patch's -ct would give zeros for every entry it does not name, and
  // could not tell those from entries set to zero.
  async function readPatch(folder, name) {
    const patched = await run([/\.frb$/i.test(name) ? '-pb' : '-pt', name],
      folder);
    if (patched.status !== 0)
      return { error: (patched.stderr || said(patched)).trim() };
    const table = await readGame(patched.files);
    if (table.error !== undefined) return table;
    table.warnings = patched.stderr.trim();
    return table;
  }

  function cell(tag, text, className) {
    const e = document.createElement(tag);
    e.textContent = text;
    if (className) e.className = className;
    return e;
  }

  function buildRows() {
    const started = performance.now();
    const fragment = document.createDocumentFragment();
    rows = [];
    cells = [];
    nameCells = [];
    for (let n = 0; n < ENTRIES; ++n) {
      const tr = document.createElement('tr');
      const number = cell('th', String(n));
      number.scope = 'row';
      const name = cell('td', game.names[n] || '', 'name');
      tr.append(number, name);
      nameCells.push(name);
      for (let f = 0; f < FIELDS; ++f) {
        const td = cell('td', String(game.values[n * FIELDS + f]));
        td.tabIndex = -1;
        tr.append(td);
        cells.push(td);
      }
      rows.push(tr);
      fragment.append(tr);
    }
    $('frames-body').replaceChildren(fragment);
    current = 0;
    cells[0].tabIndex = 0;
    shown = game.values;
    shownNames = game.names;
    changedEntry = new Array(ENTRIES).fill(false);
    void $('frames').offsetHeight; // the layout counts as rendering too
    $('table-box').dataset.renderMs = (performance.now() - started).toFixed(2);
  }

  // The old value stays as text beside the new one, so that it reaches a
  // screen reader as well as the eye; one element keeps 3,584 of them fast.
  function markChanged(td, old, now) {
    td.classList.add('changed');
    td.replaceChildren(cell('span', String(old), 'old'), ' \u2192 ' + now);
  }

  function showName(n, names) {
    const td = nameCells[n];
    const old = game.names[n] || '';
    const now = names[n] || '';
    if (now !== old) {
      if (now !== (shownNames[n] || '') || td.className !== 'name changed')
        markChanged(td, old, now);
    } else if (td.className !== 'name') {
      td.className = 'name';
      td.textContent = old;
    }
  }

  // Only cells whose state differs from what they show are touched.
  function showChanges(values, names) {
    const started = performance.now();
    const base = game.values;
    const now = values || base;
    const nowNames = names || game.names;
    let entries = 0;
    let count = 0;
    settle();
    for (let n = 0; n < ENTRIES; ++n) {
      showName(n, nowNames);
      let changed = false;
      for (let f = 0; f < FIELDS; ++f) {
        const i = n * FIELDS + f;
        const td = cells[i];
        if (now[i] !== base[i]) {
          changed = true;
          ++count;
          if (now[i] !== shown[i] || td.className !== 'changed')
            markChanged(td, base[i], now[i]);
        } else if (td.className === 'changed') {
          td.className = '';
          td.textContent = String(base[i]);
        }
      }
      changedEntry[n] = changed;
      if (changed) ++entries;
    }
    shown = now;
    shownNames = nowNames;
    filter();
    void $('frames').offsetHeight;
    $('table-box').dataset.compareMs = (performance.now() - started).toFixed(2);
    return { entries: entries, values: count };
  }

  function matches(n, find) {
    return find === '' || String(n) === find ||
      lower(game.names[n] || '').includes(find) ||
      lower(shownNames[n] || '').includes(find);
  }

  function filter() {
    if (!game) return;
    const only = $('table-only').checked && view !== null && !view.error;
    const find = lower($('table-find').value.trim());
    let visible = 0;
    for (let n = 0; n < ENTRIES; ++n) {
      const show = (!only || changedEntry[n]) && matches(n, find);
      rows[n].hidden = !show;
      rows[n].classList.toggle('found', show && find !== '');
      if (show) ++visible;
    }
    $('table-none').hidden = visible > 0;
    if (rows[Math.floor(current / FIELDS)].hidden) {
      const first = rows.findIndex((r) => !r.hidden);
      if (first >= 0) moveStop(first * FIELDS + current % FIELDS);
    }
  }

  function moveStop(i) {
    cells[current].tabIndex = -1;
    current = i;
    cells[i].tabIndex = 0;
  }

  function focusCell(i) {
    moveStop(i);
    cells[i].focus();
  }

  // The n-th visible row from `row` onwards (backwards for a negative
  // step), or the last visible one on the way.
  function visibleRow(row, step) {
    const by = step < 0 ? -1 : 1;
    let found = row;
    for (let r = row + by, left = Math.abs(step); r >= 0 && r < ENTRIES &&
      left > 0; r += by) {
      if (!rows[r].hidden) {
        found = r;
        --left;
      }
    }
    return found;
  }

  function onGridKey(e) {
    const td = e.target;
    if (td.tagName !== 'TD' || editing) return;
    const row = Math.floor(current / FIELDS);
    const field = current % FIELDS;
    let to = null;
    if (e.key === 'ArrowRight') to = row * FIELDS + Math.min(field + 1, 6);
    else if (e.key === 'ArrowLeft') to = row * FIELDS + Math.max(field - 1, 0);
    else if (e.key === 'ArrowDown') to = visibleRow(row, 1) * FIELDS + field;
    else if (e.key === 'ArrowUp') to = visibleRow(row, -1) * FIELDS + field;
    else if (e.key === 'PageDown')
      to = visibleRow(row, PAGE_ROWS) * FIELDS + field;
    else if (e.key === 'PageUp')
      to = visibleRow(row, -PAGE_ROWS) * FIELDS + field;
    else if (e.key === 'Home')
      to = (e.ctrlKey ? visibleRow(row, -ENTRIES) : row) * FIELDS;
    else if (e.key === 'End')
      to = (e.ctrlKey ? visibleRow(row, ENTRIES) : row) * FIELDS + 6;
    else if (e.key === 'Enter' || e.key === 'F2') {
      e.preventDefault();
      openEditor(current);
      return;
    } else return;
    e.preventDefault();
    focusCell(to);
  }

  function cellIndex(td) {
    const f = td.cellIndex - 2;
    if (td.tagName !== 'TD' || f < 0) return null;
    return td.parentNode.sectionRowIndex * FIELDS + f;
  }

  function openEditor(i) {
    if (editing) return;
    const td = cells[i];
    const n = Math.floor(i / FIELDS);
    const input = document.createElement('input');
    input.type = 'text';
    input.inputMode = 'numeric';
    input.autocomplete = 'off';
    input.value = String(shown[i]);
    input.setAttribute('aria-label', 'Entry ' + n + ' (' +
      (shownNames[n] || '') + '), field ' + (i % FIELDS));
    input.setAttribute('aria-describedby', 'table-cell-error');
    editing = { i: i, td: td, input: input, kept: Array.from(td.childNodes) };
    td.replaceChildren(input);
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        commit();
      } else if (e.key === 'Escape' && editing && !editing.busy) {
        e.preventDefault();
        closeEditor(true);
      }
    });
    input.addEventListener('blur', () => {
      if (editing && editing.input === input && !editing.busy)
        closeEditor(false);
    });
    input.focus();
    input.select();
  }

  // A run that ends while a cell is open redraws the table under it.
  function settle() {
    if (editing && !editing.busy) closeEditor(false);
  }

  function closeEditor(refocus) {
    if (!editing) return;
    const { td, kept } = editing;
    editing = null;
    td.replaceChildren(...kept);
    showError('table-cell-error', null);
    if (refocus) td.focus();
  }

  function showError(id, text, field) {
    $(id).textContent = text || '';
    $(id).hidden = !text;
    if (field) field.setAttribute('aria-invalid', text ? 'true' : 'false');
  }

  // Digits only; leading zeros are allowed and mean nothing.
  function cellValue(text) {
    if (!/^[0-9]+$/.test(text)) return null;
    const digits = text.replace(/^0+(?=.)/, '');
    if (digits.length > 10 || Number(digits) > MAX) return null;
    return Number(digits);
  }

  // The text patch file that changes go to: one of the folder's under
  // any spelling, or else a new one named as the program would name it.
  function targetName(folder) {
    let name = $('table-target').value.trim();
    if (name !== '' && !name.includes('.')) name += '.FRT';
    if (!/^[^/\\]+\.frt$/i.test(name)) return null;
    return findName(folder, name) || upper(name);
  }

  function defaultTarget(folder) {
    for (let i = 0; ; ++i) {
      const name = 'CHANGES' + (i ? i : '') + '.FRT';
      if (!findName(folder, name)) return name;
    }
  }

  // The entry's block as the program writes it, from -cb of the table
  // shown with the one value changed.
  async function entryBlock(folder, i, value) {
    const frb = ((view && view.frb) || game.frb).slice();
    new DataView(frb.buffer).setUint32(4 + 4 * i, value, true);
    const scratch = scratchName(folder);
    const files = Object.assign({}, folder, { [scratch + '.FRB']: frb });
    const result = await run(['-cb', scratch, scratch], files);
    const frt = result.files[scratch + '.FRT'];
    if (result.status !== 0 || !frt) throw new Error(said(result));
    const text = bytesText(frt);
    const n = Math.floor(i / FIELDS);
    const start = text.search(new RegExp('^\\$ Entry #' + n + ' -- ', 'm'));
    const next = text.indexOf('\n$', start);
    return {
      header: frt.subarray(0, text.indexOf('$')),
      block: frt.subarray(start, next < 0 ? frt.length : next + 1),
    };
  }

  function joined(parts) {
    const bytes = new Uint8Array(parts.reduce((s, p) => s + p.length, 0));
    let at = 0;
    for (const p of parts) {
      bytes.set(p, at);
      at += p.length;
    }
    return bytes;
  }

  async function commit() {
    const edit = editing;
    if (!edit || edit.busy) return;
    const { i, input } = edit;
    const value = cellValue(input.value);
    if (value === null) {
      showError('table-cell-error', 'Entry ' + Math.floor(i / FIELDS) +
        ', field ' + (i % FIELDS) + ': "' + input.value + '" is not a ' +
        'value. Give a whole number from 0 to 4294967295, in digits only.',
      input);
      return;
    }
    const target = targetName(page.folder());
    if (target === null) {
      showError('table-target-error', 'Name a text patch file (.FRT) of ' +
        'the folder, or a new one.', $('table-target'));
      showError('table-cell-error', 'Nothing was written: the file to ' +
        'write changes to has no usable name.', input);
      return;
    }
    showError('table-target-error', null, $('table-target'));
    if (value === shown[i]) {
      closeEditor(true);
      return;
    }
    // Held up by the editing area's changes to the file, the cell stays
    // open, and its change goes on once they are kept or dropped.
    // The guard takes the focus, which must not close the cell.
    edit.busy = true;
    if (!page.editGuard([target], () => {
      edit.busy = false;
      commit();
    }))
      return;
    edit.busy = false;
    edit.busy = true;
    input.readOnly = true;
    let made;
    try {
      made = await entryBlock(page.folder(), i, value);
    } catch (e) {
      edit.busy = false;
      input.readOnly = false;
      showError('table-cell-error', 'Nothing was written: ' + e.message, input);
      return;
    }
    if (editing === edit) {
      edit.td.replaceChildren(...edit.kept);
      editing = null;
      showError('table-cell-error', null);
    }
    chosen = target;
    targetTouched = true;
    $('table-target').value = target;
    // The file as it is by its turn, should a run change it meanwhile.
    await page.store(target, (old) => {
      const parts = old && old.length ? [old] : [made.header];
      if (old && old.length && old[old.length - 1] !== 0x0A)
        parts.push(new Uint8Array([0x0D, 0x0A]));
      parts.push(made.block);
      return joined(parts);
    });
    await pending;
    if (!rows[Math.floor(i / FIELDS)].hidden) focusCell(i);
  }

  function listPatches(folder) {
    const names = Object.keys(folder).filter((n) => /\.fr[tb]$/i.test(n))
      .sort();
    if (!names.includes(chosen)) chosen = '';
    const select = $('table-patch');
    const none = select.options[0];
    select.replaceChildren(none, ...names.map((n) => {
      const o = document.createElement('option');
      o.value = n;
      o.textContent = n;
      return o;
    }));
    select.value = chosen;
  }

  function say(note, messages) {
    $('table-note').textContent = note;
    $('table-messages').textContent = messages || '';
    $('table-messages').hidden = !messages;
  }

  function counted(name, changes) {
    if (changes.entries === 0) return name + ' changes no entry of the game.';
    return name + ' changes ' + changes.entries + ' of the 512 entries (' +
      changes.values + (changes.values === 1 ? ' value' : ' values') + ').';
  }

  async function showPatch(folder, mine) {
    if (!chosen) {
      view = null;
      showChanges(null);
      say('The game\'s own table: 512 entries.');
      return;
    }
    if (view && view.name === chosen && view.game === game &&
      same(view.bytes, folder[chosen])) {
      filter();
      return;
    }
    if (!page.editGuard([chosen], update)) {
      say(chosen + ' has changes in the editing area that are not in the ' +
        'folder: keep or drop them there to see its changes.');
      return;
    }
    say('Reading ' + chosen + '...');
    const read = await readPatch(folder, chosen);
    if (mine !== token) return;
    view = Object.assign({ name: chosen, bytes: folder[chosen], game: game },
      read);
    if (read.error !== undefined) {
      showChanges(null);
      say(chosen + ' could not be read, so it changes nothing. The ' +
        'program said:', read.error);
      return;
    }
    const changes = showChanges(read.values, read.names);
    say(counted(chosen, changes) + (read.warnings ? ' The program ' +
      'warned:' : ''), read.warnings);
  }

  async function refresh() {
    const started = performance.now();
    const mine = ++token;
    settle();
    const folder = page.folder();
    listPatches(folder);
    if (!targetTouched) $('table-target').value = defaultTarget(folder);
    const name = findName(folder, 'doom.exe');
    if (name === null) {
      game = null;
      view = null;
      $('frames-body').replaceChildren();
      $('table-tools').hidden = true;
      say('Add DOOM.EXE to the folder to see its frame table here.');
    } else if (!game || !same(game.bytes, folder[name])) {
      say('Reading the frame table of ' + name + '...');
      const read = await readGame(folder);
      if (mine !== token) return;
      if (read.error !== undefined) {
        game = null;
        view = null;
        $('frames-body').replaceChildren();
        $('table-tools').hidden = true;
        say('The program refused ' + name + ':', read.error);
      } else {
        game = Object.assign({ bytes: folder[name] }, read);
        view = null;
        settle();
        $('table-tools').hidden = false;
        buildRows();
        await showPatch(folder, mine);
      }
    } else {
      await showPatch(folder, mine);
    }
    if (mine !== token) return;
    const box = $('table-box');
    box.dataset.updateMs = (performance.now() - started).toFixed(2);
    box.dataset.updates = String(Number(box.dataset.updates || 0) + 1);
  }

  function update() {
    pending = refresh().catch((e) => {
      say('The program could not run: ' + e);
    });
  }

  const body = $('frames-body');
  body.addEventListener('keydown', onGridKey);
  body.addEventListener('click', (e) => {
    const td = e.target.closest('td');
    const i = td && cellIndex(td);
    if (i !== null && !editing) focusCell(i);
  });
  body.addEventListener('dblclick', (e) => {
    const td = e.target.closest('td');
    const i = td && cellIndex(td);
    if (i !== null) openEditor(i);
  });
  $('table-patch').addEventListener('change', () => {
    chosen = $('table-patch').value;
    update();
  });
  $('table-only').addEventListener('change', filter);
  $('table-find').addEventListener('input', filter);
  $('table-find').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || !game) return;
    e.preventDefault();
    const n = Number($('table-find').value.trim());
    const exact = Number.isInteger(n) && n >= 0 && n < ENTRIES &&
      !rows[n].hidden;
    const first = exact ? n : rows.findIndex((r) => !r.hidden);
    if (first >= 0) focusCell(first * FIELDS);
  });
  $('table-target').addEventListener('input', () => {
    targetTouched = true;
    showError('table-target-error', null, $('table-target'));
  });
  page.changed = update;
  update();
})();
