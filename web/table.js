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

  const COLS = FIELDS + 1; // the entry number, then the values
  const FOREVER = MAX;
  const NAMES = 105;

  let game = null; // what the program read of the game file
  let view = null; // what it made of the patch file shown
  let view2 = null; // and of the one set beside it
  let shown = null; // the values in the cells, the patch's where it has one
  let shownNames = [];
  let changedEntry = [];
  let sprites = []; // a frame name for each field 0 value that has one
  let painted = [];
  let rows = [];
  let heads = [];
  let cells = [];
  let nameCells = [];
  let current = 0; // the grid cell (entry number or value) of the tab stop
  let editing = null;
  let token = 0;
  let pending = Promise.resolve();
  let chosen = '';
  let chosen2 = '';
  let picks = new Set(); // entries of a conflict that the first patch wins
  let conflicts = [];
  let sequenceOf = null;
  let undo = []; // the patch file's bytes before each change not applied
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

  // What a value means to the game; the program itself reads only numbers.
  const letterOf = (v) => {
    const low = v & 0x7fff;
    return low < 26 ? String.fromCharCode(65 + low) : String(low);
  };
  const frameOf = (n, values) => {
    const v = values[n * FIELDS];
    const name = v < NAMES ? sprites[v] || '' : 'no name';
    return name + ' ' + letterOf(values[n * FIELDS + 1]);
  };
  const seconds = (tics) => (tics / 35).toFixed(2) + ' s';
  const hex = (v) => '0x' + v.toString(16).toUpperCase();

  function meaning(f, v, values) {
    if (f === 0) return v < NAMES ? sprites[v] || '' : 'no name';
    if (f === 1) return letterOf(v) + (v & 0x8000 ? ' bright' : '');
    if (f === 2) return v === FOREVER ? 'forever' : seconds(v);
    if (f === 3) return hex(v);
    if (f === 4) return v < ENTRIES ? '\u2192 ' + v + ' ' + frameOf(v, values)
      : 'none';
    return '';
  }

  function meaningNode(f, v, values) {
    const text = meaning(f, v, values);
    if (f !== 4 || v >= ENTRIES) return cell('span', text, 'mean');
    const a = cell('a', text, 'mean');
    a.href = '#entry-' + v;
    a.tabIndex = -1;
    a.dataset.to = String(v);
    return a;
  }

  const escaped = (text) => text.replace(/[&<>"]/g,
    (c) => '&#' + c.charCodeAt(0) + ';');

  // The game's own table, as one piece of markup: far faster to lay out
  // than 4,000 elements made one by one.
  function gameCell(i) {
    const f = i % FIELDS;
    const v = shown[i];
    const text = escaped(meaning(f, v, shown));
    painted[i] = '|' + v + '|undefined|undefined|undefined|' +
      meaning(f, v, shown);
    const mean = f === 4 && v < ENTRIES ? '<a class="mean" href="#entry-' + v +
      '" tabindex="-1" data-to="' + v + '">' + text + '</a>' :
      f < 5 ? '<span class="mean">' + text + '</span>' : '';
    return '<td tabindex="-1">' + v + (mean && '<br>' + mean) + '</td>';
  }

  function buildRows() {
    const started = performance.now();
    shown = game.values;
    shownNames = game.names;
    changedEntry = new Array(ENTRIES).fill(false);
    painted = [];
    spritesFrom([game]);
    const html = [];
    for (let n = 0; n < ENTRIES; ++n) {
      const name = escaped(game.names[n] || '');
      html.push('<tr class="drawing"><th scope="row" id="entry-' + n +
        '" tabindex="-1">' + n + '</th><td class="name" data-key="' + name +
        '">' + name + '</td>');
      for (let f = 0; f < FIELDS; ++f) html.push(gameCell(n * FIELDS + f));
      html.push('</tr>');
    }
    const body = $('frames-body');
    body.innerHTML = html.join('');
    rows = Array.from(body.rows);
    heads = rows.map((tr) => tr.cells[0]);
    nameCells = rows.map((tr) => tr.cells[1]);
    cells = [];
    for (const tr of rows)
      for (let c = 2; c < tr.cells.length; ++c) cells.push(tr.cells[c]);
    current = 1;
    cells[0].tabIndex = 0;
    void $('frames').offsetHeight; // the layout counts as rendering too
    $('table-box').dataset.renderMs = (performance.now() - started).toFixed(2);
    layRest(rows, 0);
  }

  // The rows out of sight are laid out in full after the first frame, a
  // few at a time, so that no single task holds up the page for long.
  const LAID = 64;

  function layRest(mine, from) {
    requestAnimationFrame(() => setTimeout(() => {
      for (const tr of mine.slice(from, from + LAID))
        tr.classList.remove('drawing');
      if (from + LAID < mine.length) layRest(mine, from + LAID);
    }));
  }

  function spritesFrom(tables) {
    sprites = [];
    for (const t of tables) {
      if (!t || !t.names) continue;
      for (let n = 0; n < ENTRIES; ++n) {
        const v = t.values[n * FIELDS];
        if (v < NAMES && sprites[v] === undefined) sprites[v] = t.names[n];
      }
    }
  }

  // A cell's state: '' as the game has it, 'changed' by the patch shown
  // ('1' or '2' of two), 'both' alike, or 'conflict' with both values.
  function paintCell(i, state) {
    const f = i % FIELDS;
    const v = shown[i];
    const text = meaning(f, v, shown);
    const key = state.kind + '|' + v + '|' + state.a + '|' + state.b + '|' +
      state.tag + '|' + text;
    if (painted[i] === key) return;
    painted[i] = key;
    const td = cells[i];
    const old = game.values[i];
    const number = cell('span', '', 'num');
    if (state.kind === 'conflict') {
      number.append(cell('s', String(old), 'old'), ' ' + state.a + ' / ' +
        state.b);
      td.replaceChildren(number, cell('span', 'conflict', 'mean'));
    } else {
      if (state.kind) {
        if (state.tag) number.append(cell('span', state.tag, 'tag'));
        number.append(cell('s', String(old), 'old'), ' ');
      }
      const mean = f < 5 ? [meaningNode(f, v, shown)] : [];
      if (state.kind) {
        number.append(String(v));
        td.replaceChildren(number, ...mean);
      } else {
        td.replaceChildren(String(v), ...mean);
        if (mean.length) td.insertBefore(document.createElement('br'),
          td.lastChild);
      }
    }
    td.className = state.kind === 'conflict' ? 'changed conflict' :
      state.kind ? 'changed' : '';
  }

  function paintName(n, now) {
    const td = nameCells[n];
    const old = game.names[n] || '';
    const key = now === old ? old : old + '\u2192' + now;
    if (td.dataset.key === key) return;
    td.dataset.key = key;
    td.className = now === old ? 'name' : 'name changed';
    if (now === old) td.textContent = old;
    else td.replaceChildren(cell('s', old, 'old'), ' ' + now);
  }

  // The cells' values and states for one patch, or two side by side.
  function merge(a, b) {
    const base = game.values;
    const values = new Uint32Array(base);
    const states = [];
    conflicts = [];
    const two = a && b;
    for (let i = 0; i < base.length; ++i) {
      const va = a ? a.values[i] : base[i];
      const vb = b ? b.values[i] : base[i];
      const ca = va !== base[i];
      const cb = vb !== base[i];
      const n = Math.floor(i / FIELDS);
      if (ca && cb && va !== vb) {
        if (!conflicts.includes(n)) conflicts.push(n);
        values[i] = picks.has(n) ? va : vb;
        states.push({ kind: 'conflict', a: va, b: vb });
      } else if (ca || cb) {
        values[i] = ca ? va : vb;
        states.push({ kind: 'changed',
          tag: !two ? '' : ca && cb ? '1 2' : ca ? '1' : '2' });
      } else states.push({ kind: '' });
    }
    return { values: values, states: states };
  }

  // Only cells whose state differs from what they show are touched.
  function showChanges(a, b) {
    const started = performance.now();
    settle();
    spritesFrom([b, a, game]);
    const merged = merge(a, b);
    shown = merged.values;
    let entries = 0;
    let count = 0;
    for (let n = 0; n < ENTRIES; ++n) {
      let changed = false;
      for (let f = 0; f < FIELDS; ++f) {
        const i = n * FIELDS + f;
        paintCell(i, merged.states[i]);
        if (merged.states[i].kind) {
          changed = true;
          ++count;
        }
      }
      changedEntry[n] = changed;
      if (changed) ++entries;
    }
    shownNames = [];
    for (let n = 0; n < ENTRIES; ++n) {
      const v = shown[n * FIELDS];
      const from = [b, a].find((t) => t && t.values[n * FIELDS] === v);
      shownNames[n] = (from || game).names[n] || '';
      paintName(n, shownNames[n]);
    }
    filter();
    showSequence();
    void $('frames').offsetHeight;
    $('table-box').dataset.compareMs = (performance.now() - started).toFixed(2);
    return { entries: entries, values: count };
  }

  function matches(n, find) {
    if (find === '') return true;
    if (String(n) === find) return true;
    if (/^0x[0-9a-f]+$/.test(find))
      return shown[n * FIELDS + 3] === parseInt(find.slice(2), 16);
    return lower(game.names[n] || '').includes(find) ||
      lower(shownNames[n] || '').includes(find) ||
      lower(frameOf(n, shown)).includes(find);
  }

  function filter() {
    if (!game) return;
    const only = $('table-only').checked && !!(view || view2);
    const find = lower($('table-find').value.trim());
    let visible = 0;
    for (let n = 0; n < ENTRIES; ++n) {
      const show = (!only || changedEntry[n]) && matches(n, find);
      rows[n].hidden = !show;
      rows[n].classList.toggle('found', show && find !== '');
      if (show) ++visible;
    }
    $('table-none').hidden = visible > 0;
    if (rows[Math.floor(current / COLS)].hidden) {
      const first = rows.findIndex((r) => !r.hidden);
      if (first >= 0) moveStop(first * COLS + current % COLS);
    }
  }

  const gridCell = (g) => g % COLS === 0 ? heads[g / COLS] :
    cells[Math.floor(g / COLS) * FIELDS + g % COLS - 1];

  function moveStop(g) {
    gridCell(current).tabIndex = -1;
    current = g;
    gridCell(g).tabIndex = 0;
  }

  function focusCell(g) {
    moveStop(g);
    gridCell(g).focus();
  }

  const valueAt = (i) => Math.floor(i / FIELDS) * COLS + i % FIELDS + 1;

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

  // The grid cell of an element of the table, or null.
  function gridIndex(e) {
    const td = e && e.closest && e.closest('#frames-body td, #frames-body th');
    if (!td) return null;
    const n = td.parentNode.sectionRowIndex;
    if (td.tagName === 'TH') return n * COLS;
    const f = td.cellIndex - 2;
    return f < 0 ? null : n * COLS + f + 1;
  }

  function onGridKey(e) {
    const g = gridIndex(e.target);
    if (g === null || editing || e.target.tagName === 'INPUT') return;
    if (g !== current) moveStop(g);
    const row = Math.floor(g / COLS);
    const col = g % COLS;
    let to = null;
    if (e.key === 'ArrowRight') to = row * COLS + Math.min(col + 1, FIELDS);
    else if (e.key === 'ArrowLeft') to = row * COLS + Math.max(col - 1, 0);
    else if (e.key === 'ArrowDown') to = visibleRow(row, 1) * COLS + col;
    else if (e.key === 'ArrowUp') to = visibleRow(row, -1) * COLS + col;
    else if (e.key === 'PageDown')
      to = visibleRow(row, PAGE_ROWS) * COLS + col;
    else if (e.key === 'PageUp')
      to = visibleRow(row, -PAGE_ROWS) * COLS + col;
    else if (e.key === 'Home')
      to = (e.ctrlKey ? visibleRow(row, -ENTRIES) : row) * COLS;
    else if (e.key === 'End')
      to = (e.ctrlKey ? visibleRow(row, ENTRIES) : row) * COLS + FIELDS;
    else if (e.key === 'Enter' && col === 0) {
      e.preventDefault();
      chooseEntry(row);
      return;
    } else if (e.key === 'Enter' && e.shiftKey && col === 5) {
      e.preventDefault();
      goToEntry(shown[row * FIELDS + 4]);
      return;
    } else if ((e.key === 'Enter' || e.key === 'F2') && col > 0) {
      e.preventDefault();
      openEditor(row * FIELDS + col - 1);
      return;
    } else return;
    e.preventDefault();
    focusCell(to);
  }

  function goToEntry(n) {
    if (n >= ENTRIES) return;
    if (rows[n].hidden) {
      $('table-find').value = '';
      $('table-only').checked = false;
      filter();
    }
    focusCell(n * COLS);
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
      (shownNames[n] || '') + '), ' + HEADINGS[i % FIELDS]);
    input.setAttribute('aria-describedby', 'table-cell-error');
    editing = { i: i, td: td, input: input, kept: Array.from(td.childNodes) };
    td.replaceChildren(input);
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        commit(true);
      } else if (e.key === 'Escape' && editing && !editing.busy) {
        e.preventDefault();
        closeEditor(true);
      }
    });
    // Left by a click or Tab, the cell writes as Enter does.
    input.addEventListener('blur', () => {
      if (editing && editing.input === input && !editing.busy) commit(false);
    });
    input.focus();
    input.select();
  }
  const HEADINGS = ['Sprite', 'Frame', 'Duration', 'Action', 'Next',
    'Misc 1', 'Misc 2'];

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

  function freeName(folder, stem) {
    for (let i = 0; ; ++i) {
      const name = stem + (i ? i : '') + '.FRT';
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

  async function commit(byEnter) {
    const edit = editing;
    if (!edit || edit.busy) return;
    const { i, input } = edit;
    const value = cellValue(input.value);
    if (value === null) {
      showError('table-cell-error', 'Entry ' + Math.floor(i / FIELDS) +
        ', ' + HEADINGS[i % FIELDS] + ': "' + input.value + '" is not a ' +
        'value. Give a whole number from 0 to 4294967295, in digits only, ' +
        'or press Escape to keep the old one.', input);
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
      closeEditor(byEnter);
      return;
    }
    // Held up by the editing area's changes to the file, the cell stays
    // open, and its change goes on once they are kept or dropped.
    // The guard takes the focus, which must not close the cell.
    edit.busy = true;
    if (!page.editGuard([target], () => {
      edit.busy = false;
      commit(byEnter);
    }))
      return;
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
    const refocus = byEnter || document.activeElement === input ||
      document.activeElement === document.body;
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
      undo.push({ name: target, bytes: old === undefined ? null : old });
      const parts = old && old.length ? [old] : [made.header];
      if (old && old.length && old[old.length - 1] !== 0x0A)
        parts.push(new Uint8Array([0x0D, 0x0A]));
      parts.push(made.block);
      return joined(parts);
    });
    page.offer(['-pt', target]);
    applied = null;
    await pending;
    if (refocus && !rows[Math.floor(i / FIELDS)].hidden)
      focusCell(valueAt(i));
  }

  // From a change to the game: DOOM.EXE changes only by the -pt it runs.
  let applied = null;
  function showApply() {
    const folder = page.folder();
    const target = undo.length ? undo[undo.length - 1].name : null;
    $('table-apply').hidden = !target && !applied;
    $('apply').hidden = !target;
    $('undo').hidden = !target;
    if (target) {
      $('apply').textContent = 'Apply ' + target + ' to DOOM.EXE';
      $('apply-note').textContent = 'DOOM.EXE is not changed yet. ' +
        (undo.length === 1 ? 'One change waits' : undo.length +
        ' changes wait') + ' in ' + target + '.';
    } else if (applied) {
      $('apply-note').textContent = applied;
    }
    const name = findName(folder, 'doom.exe');
    const link = $('apply-download');
    link.hidden = !applied || !name;
    if (applied && name && link.dataset.bytes !== String(folder[name].length) +
      applied) {
      if (link.href) URL.revokeObjectURL(link.href);
      link.href = URL.createObjectURL(new Blob([folder[name]],
        { type: 'application/octet-stream' }));
      link.download = name;
      link.dataset.bytes = String(folder[name].length) + applied;
    }
  }

  async function apply() {
    const target = undo[undo.length - 1].name;
    const sentence = await page.runCommand(['-pt', target]);
    if (!/^Done/.test(sentence)) {
      $('apply-note').textContent = sentence;
      return;
    }
    undo = [];
    applied = sentence;
    showApply();
    $('apply-download').focus();
  }

  async function takeBack() {
    const last = undo.pop();
    if (!last) return;
    await page.store(last.name, () => last.bytes);
    await pending;
    showApply();
    (undo.length ? $('undo') : gridCell(current)).focus();
  }

  // A frame's sequence: Next followed until an entry repeats or Next
  // leaves the table, and the entries whose Next leads to it.
  function chooseEntry(n) {
    sequenceOf = n;
    showSequence();
  }

  function entryLink(n, text) {
    const a = cell('a', text);
    a.href = '#entry-' + n;
    a.dataset.to = String(n);
    return a;
  }

  function showSequence() {
    const box = $('sequence');
    if (sequenceOf === null || !game) {
      box.hidden = true;
      return;
    }
    const started = performance.now();
    const steps = [];
    const seen = new Set();
    let n = sequenceOf;
    while (n < ENTRIES && !seen.has(n)) {
      seen.add(n);
      steps.push(n);
      n = shown[n * FIELDS + 4];
    }
    let tics = 0;
    let forever = false;
    const items = steps.map((m) => {
      const tics1 = shown[m * FIELDS + 2];
      if (tics1 === FOREVER) forever = true;
      else tics += tics1;
      const li = document.createElement('li');
      li.append(entryLink(m, 'Entry ' + m + ': ' + frameOf(m, shown)),
        (shown[m * FIELDS + 1] & 0x8000 ? ', bright' : '') + ', ' +
        (tics1 === FOREVER ? 'forever' : tics1 + ' tics (' + seconds(tics1) +
        ')'));
      if (changedEntry[m]) {
        li.className = 'changed';
        li.append(cell('span', ' changed', 'tag'));
      }
      return li;
    });
    $('sequence-title').textContent = 'The sequence of entry ' + sequenceOf +
      ' (' + frameOf(sequenceOf, shown) + ')';
    $('sequence-steps').replaceChildren(...items);
    const end = n < ENTRIES ? 'then loops back to entry ' + n : 'then stops';
    $('sequence-total').textContent = 'In all: ' + (forever ? 'forever' :
      tics + ' tics, ' + seconds(tics)) + ' over ' + steps.length +
      (steps.length === 1 ? ' step' : ' steps') + ', ' + end + '.';
    const from = [];
    for (let m = 0; m < ENTRIES; ++m) {
      if (shown[m * FIELDS + 4] !== sequenceOf) continue;
      const li = document.createElement('li');
      li.append(entryLink(m, 'Entry ' + m + ': ' + frameOf(m, shown)));
      from.push(li);
    }
    $('sequence-from').replaceChildren(...from);
    $('sequence-none').hidden = from.length > 0;
    box.hidden = false;
    box.dataset.ms = (performance.now() - started).toFixed(2);
  }

  const conflictWords = (k) => k === 0 ? 'no conflict' : k === 1 ?
    '1 conflict' : k + ' conflicts';

  function entriesChanged(t) {
    let k = 0;
    for (let n = 0; n < ENTRIES; ++n)
      for (let f = 0; f < FIELDS; ++f)
        if (t.values[n * FIELDS + f] !== game.values[n * FIELDS + f]) {
          ++k;
          break;
        }
    return k;
  }

  // Two patches side by side: each conflict's entry gets a choice of
  // winner, the later-chosen patch by default.
  function showBoth(ok) {
    $('table-both').hidden = !ok;
    if (!ok) return;
    $('both-legend').textContent = 'Marked 1: ' + view.name + ', 2: ' +
      view2.name + '. ' + view2.name + ', chosen later, wins each conflict ' +
      'unless you pick ' + view.name + ' for its entry.';
    const items = conflicts.map((n) => {
      const li = document.createElement('li');
      const select = document.createElement('select');
      select.id = 'pick-' + n;
      for (const [value, name] of [['2', view2.name], ['1', view.name]]) {
        const o = cell('option', name);
        o.value = value;
        select.append(o);
      }
      select.value = picks.has(n) ? '1' : '2';
      select.addEventListener('change', () => {
        if (select.value === '1') picks.add(n);
        else picks.delete(n);
        showChanges(view, view2);
      });
      const label = cell('label', 'Entry ' + n + ' (' + frameOf(n, shown) +
        '): the values of', 'inline');
      label.htmlFor = select.id;
      li.append(label, select);
      return li;
    });
    $('both-conflicts').replaceChildren(...items);
    if (!$('combine-name').dataset.touched)
      $('combine-name').value = freeName(page.folder(), 'COMBINED');
  }

  // The combined file is the program's: -pt (or -pb) of each patch in
  // turn on a copy of the folder, then -e of the changed entries from it,
  // in entry order; an entry whose conflict the first patch wins comes
  // from a copy patched the other way round.
  async function combine() {
    const started = performance.now();
    const folder = page.folder();
    let name = $('combine-name').value.trim();
    if (name !== '' && !name.includes('.')) name += '.FRT';
    name = upper(name);
    if (!/^[^/\\]+\.FRT$/.test(name) || findName(folder, name)) {
      showError('combine-error', 'Name a new text patch file (.FRT) to ' +
        'combine into.', $('combine-name'));
      return;
    }
    showError('combine-error', null, $('combine-name'));
    const [first, second] = [view.name, view2.name];
    const patchArgs = (p) => [/\.frb$/i.test(p) ? '-pb' : '-pt', p];
    async function patched(order) {
      let files = folder;
      for (const p of order) {
        const result = await run(patchArgs(p), files);
        if (result.status !== 0) throw new Error(said(result));
        files = result.files;
      }
      return files;
    }
    const stem = scratchName(folder);
    let out = null;
    try {
      const later = await patched([first, second]);
      const earlier = picks.size ? await patched([second, first]) : null;
      for (let n = 0; n < ENTRIES; ++n) {
        if (!changedEntry[n]) continue;
        const mine = picks.has(n);
        const from = n;
        while (n + 1 < ENTRIES && changedEntry[n + 1] &&
          picks.has(n + 1) === mine)
          ++n;
        const files = Object.assign({}, mine ? earlier : later);
        if (out) files[stem + '.FRT'] = out;
        const result = await run(['-e', stem, from, n], files);
        out = result.files[stem + '.FRT'];
        if (result.status !== 0 || !out) throw new Error(said(result));
      }
    } catch (e) {
      showError('combine-error', 'Nothing was written: ' + e.message);
      return;
    }
    if (!out) {
      showError('combine-error', 'Neither patch changes an entry of the ' +
        'game: nothing to combine.');
      return;
    }
    chosen = name;
    chosen2 = '';
    picks = new Set();
    $('combine-name').dataset.touched = '';
    await page.store(name, () => out);
    await pending;
    $('table-box').dataset.combineMs = (performance.now() - started)
      .toFixed(2);
    $('combine-note').textContent = name + ' holds the combined changes of ' +
      first + ' and ' + second + ', and is shown now.';
    $('table-patch').focus();
  }

  function listPatches(folder) {
    const names = Object.keys(folder).filter((n) => /\.fr[tb]$/i.test(n))
      .sort();
    if (!names.includes(chosen)) chosen = '';
    if (!names.includes(chosen2)) chosen2 = '';
    for (const [id, value] of [['table-patch', chosen],
      ['table-patch2', chosen2]]) {
      const select = $(id);
      const none = select.options[0];
      select.replaceChildren(none, ...names.map((n) => {
        const o = document.createElement('option');
        o.value = n;
        o.textContent = n;
        return o;
      }));
      select.value = value;
    }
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

  async function readView(folder, name, old) {
    if (!name) return null;
    if (old && old.name === name && old.game === game &&
      same(old.bytes, folder[name]))
      return old;
    const read = await readPatch(folder, name);
    return Object.assign({ name: name, bytes: folder[name], game: game },
      read);
  }

  async function showPatch(folder, mine) {
    for (const name of [chosen, chosen2]) {
      if (name && !page.editGuard([name], update)) {
        say(name + ' has changes in the editing area that are not in the ' +
          'folder: keep or drop them there to see its changes.');
        return;
      }
    }
    const started = performance.now();
    if (chosen || chosen2) say('Reading ' + [chosen, chosen2].filter(Boolean)
      .join(' and ') + '...');
    const a = await readView(folder, chosen, view);
    if (mine !== token) return;
    const b = await readView(folder, chosen2, view2);
    if (mine !== token) return;
    if (!a || !b || !view || !view2 || a.name !== view.name ||
      b.name !== view2.name)
      picks = new Set();
    view = a;
    view2 = b;
    const ok = (v) => v && v.error === undefined ? v : null;
    const changes = showChanges(ok(a), ok(b));
    const failed = [a, b].find((v) => v && v.error !== undefined);
    const warned = [a, b].filter((v) => ok(v) && v.warnings)
      .map((v) => v.warnings).join('\n');
    if (failed)
      say(failed.name + ' could not be read, so it changes nothing. The ' +
        'program said:', failed.error);
    else if (a && b) {
      const count = merge(a, b).states.filter((s) => s.kind === 'conflict')
        .length;
      $('table-box').dataset.twoMs = (performance.now() - started)
        .toFixed(2);
      say(a.name + ' changes ' + entriesChanged(a) + ' and ' + b.name +
        ' changes ' + entriesChanged(b) + ' of the 512 entries, with ' +
        conflictWords(count) + (conflicts.length ? ' in ' +
        conflicts.length + (conflicts.length === 1 ? ' entry' : ' entries')
        : '') + '.' + (warned ? ' The program warned:' : ''), warned);
    } else if (a || b)
      say(counted((a || b).name, changes) + (warned ? ' The program ' +
        'warned:' : ''), warned);
    else say('The game\'s own table: 512 entries.');
    showBoth(!!(ok(a) && ok(b)));
  }

  async function refresh() {
    const started = performance.now();
    const mine = ++token;
    settle();
    const folder = page.folder();
    listPatches(folder);
    if (!targetTouched) $('table-target').value = freeName(folder, 'CHANGES');
    const name = findName(folder, 'doom.exe');
    if (name === null) {
      game = null;
      view = view2 = null;
      sequenceOf = null;
      $('frames-body').replaceChildren();
      $('table-tools').hidden = true;
      say('Add DOOM.EXE to the folder to see its frame table here.');
    } else if (!game || !same(game.bytes, folder[name])) {
      say('Reading the frame table of ' + name + '...');
      const read = await readGame(folder);
      if (mine !== token) return;
      if (read.error !== undefined) {
        game = null;
        view = view2 = null;
        $('frames-body').replaceChildren();
        $('table-tools').hidden = true;
        say('The program refused ' + name + ':', read.error);
      } else {
        game = Object.assign({ bytes: folder[name] }, read);
        view = view2 = null;
        undo = []; // a change of the game leaves nothing to take back
        settle();
        $('table-tools').hidden = false;
        buildRows();
        await showPatch(folder, mine);
      }
    } else {
      await showPatch(folder, mine);
    }
    if (mine !== token) return;
    showApply();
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
  // The tab stop follows the focus, wherever it comes from.
  body.addEventListener('focusin', (e) => {
    const g = gridIndex(e.target);
    if (g !== null && g !== current && e.target.tagName !== 'INPUT')
      moveStop(g);
  });
  body.addEventListener('click', (e) => {
    const link = e.target.closest('a[data-to]');
    if (link) {
      e.preventDefault();
      goToEntry(Number(link.dataset.to));
      return;
    }
    const g = gridIndex(e.target);
    if (g === null || editing) return;
    focusCell(g);
    if (g % COLS === 0) chooseEntry(g / COLS);
  });
  body.addEventListener('dblclick', (e) => {
    const g = gridIndex(e.target);
    if (g !== null && g % COLS > 0)
      openEditor(Math.floor(g / COLS) * FIELDS + g % COLS - 1);
  });
  $('sequence').addEventListener('click', (e) => {
    const link = e.target.closest('a[data-to]');
    if (!link) return;
    e.preventDefault();
    goToEntry(Number(link.dataset.to));
  });
  $('table-patch').addEventListener('change', () => {
    chosen = $('table-patch').value;
    update();
  });
  $('table-patch2').addEventListener('change', () => {
    chosen2 = $('table-patch2').value;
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
    if (first >= 0) focusCell(first * COLS + 1);
  });
  $('table-target').addEventListener('input', () => {
    targetTouched = true;
    showError('table-target-error', null, $('table-target'));
  });
  $('combine-name').addEventListener('input', () => {
    $('combine-name').dataset.touched = '1';
  });
  $('combine').addEventListener('click', combine);
  $('apply').addEventListener('click', apply);
  $('undo').addEventListener('click', takeBack);
  page.changed = update;
  update();
})();
