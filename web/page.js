// The page over the program: window.quillorn.run() runs it once on a folder
// in memory, and the controls below only call that.
(function () {
  'use strict';
  const FOLDER = '/game';

  function writeTree(FS, files) {
    FS.mkdir(FOLDER);
    for (const [name, bytes] of Object.entries(files)) {
      const parts = name.split('/');
      let dir = FOLDER;
      for (const part of parts.slice(0, -1)) {
        dir += '/' + part;
        if (!FS.analyzePath(dir).exists) FS.mkdir(dir);
      }
      FS.writeFile(FOLDER + '/' + name, bytes);
    }
    FS.chdir(FOLDER);
  }

  function readTree(FS, dir, prefix, files) {
    for (const name of FS.readdir(dir)) {
      if (name === '.' || name === '..') continue;
      const path = dir + '/' + name;
      const mode = FS.lstat(path).mode;
      if (FS.isDir(mode)) readTree(FS, path, prefix + name + '/', files);
      else if (FS.isFile(mode)) files[prefix + name] = FS.readFile(path);
    }
    return files;
  }

  // The program keeps its tables in static storage, so every run gets a
  // module of its own.
  async function run(args, files) {
    const out = [];
    const err = [];
    let status = null;
    const module = await quillornModule({
      noInitialRun: true,
      thisProgram: 'quillorn',
      stdin: () => null,
      stdout: (c) => { if (c !== null) out.push(c & 255); },
      stderr: (c) => { if (c !== null) err.push(c & 255); },
      onExit: (code) => { status = code; },
      preRun: [(m) => writeTree(m.FS, files || {})],
    });
    let returned;
    try {
      returned = module.callMain(args.map(String));
    } catch (e) {
      if (!e || e.name !== 'ExitStatus') throw e;
      returned = e.status;
    }
    const text = new TextDecoder();
    return {
      status: status === null ? returned : status,
      stdout: text.decode(new Uint8Array(out)),
      stderr: text.decode(new Uint8Array(err)),
      files: readTree(module.FS, FOLDER, '', {}),
    };
  }

  window.quillorn = { run: run };

  // Everything below is the page's own use of run().
  const $ = (id) => document.getElementById(id);
  let folder = {};
  let editing = null;
  // A change of the folder waits for the run before it: a run's result
  // replaces the folder, and would drop a file stored while it ran.
  let queue = Promise.resolve();
  function inTurn(work) {
    const turn = queue.then(work);
    queue = turn.catch(() => {});
    return turn;
  }

  // What the frame table (table.js) takes from the page: the folder, a way
  // to store a file into it (`make` gets the file's bytes as they are by
  // then; null takes the file away), a notice after every change of it, the
  // guard of the editing area's changes, and the command box, to offer a
  // command or run one as the user would.
  const hook = {
    folder: () => folder,
    store: (name, make) => inTurn(() => {
      const open = editing === name && !unsavedEdit();
      const made = make(folder[name]);
      if (made === null) delete folder[name];
      else folder[name] = made;
      if (open) reloadEditor();
      showFolder();
    }),
    changed: () => {},
    editGuard: editGuard,
    offer: (args) => offer(args),
    runCommand: (args) => {
      offer(args);
      return runCommand().then(() => $('outcome').textContent);
    },
  };
  window.quillornPage = hook;
  const urls = [];

  const COMMANDS = {
    '-rt': ['Text patch file to write'],
    '-rb': ['Binary patch file to write'],
    '-pt': ['Text patch file to read'],
    '-pb': ['Binary patch file to read'],
    '-ct': ['Text patch file to read', 'Binary patch file to write'],
    '-cb': ['Binary patch file to read', 'Text patch file to write'],
    '-e': ['Text patch file to append to'],
  };
  const HELP = {
    '-rt': "Copies DOOM.EXE's frame table into a new text patch file.",
    '-rb': "Copies DOOM.EXE's frame table into a new binary patch file.",
    '-pt': 'Patches DOOM.EXE from a text patch file.',
    '-pb': 'Patches DOOM.EXE from a binary patch file.',
    '-ct': 'Converts a text patch file into a binary one.',
    '-cb': 'Converts a binary patch file into a text one.',
    '-e': "Appends entries of DOOM.EXE's table to a text patch file.",
  };
  // The extension that the program gives each operand without one.
  const EXTENSIONS = {
    '-rt': ['.FRT'], '-rb': ['.FRB'], '-pt': ['.FRT'], '-pb': ['.FRB'],
    '-ct': ['.FRT', '.FRB'], '-cb': ['.FRB', '.FRT'], '-e': ['.FRT'],
  };
  // The text patch file whose lines the messages of a run count.
  const READS_TEXT = new Set(['-pt', '-ct']);
  const WRITES_TEXT = new Set(['-rt', '-cb', '-e']);

  function isText(name) {
    return /\.frt$/i.test(name);
  }

  const asciiUpper = (s) => s.replace(/[a-z]+/g, (c) => c.toUpperCase());

  // The folder's file that the program opens for `name`: the exact name, or
  // else the first in byte order that differs only in the case of letters.
  function folderName(name) {
    if (name in folder) return name;
    const upper = asciiUpper(name);
    const names = Object.keys(folder).sort()
      .filter((n) => asciiUpper(n) === upper);
    return names.length ? names[0] : name;
  }

  function fileOperands(args) {
    return EXTENSIONS[args[0]].map((ext, i) => {
      const name = args[i + 1];
      return folderName(/\./.test(name.split(/[/\\]/).pop()) ? name
        : name + ext);
    });
  }

  function button(text, action) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = text;
    b.addEventListener('click', action);
    return b;
  }

  function downloadLink(name, bytes) {
    const a = document.createElement('a');
    const url = URL.createObjectURL(
      new Blob([bytes], { type: 'application/octet-stream' }));
    urls.push(url);
    a.href = url;
    a.download = name.split('/').pop();
    a.textContent = 'Download';
    a.setAttribute('aria-label', 'Download ' + name);
    return a;
  }

  function fileItem(name, bytes, withActions) {
    const li = document.createElement('li');
    const label = document.createElement('span');
    label.className = 'name';
    label.textContent = name + ' (' + bytes.length.toLocaleString('en') +
      ' bytes)';
    li.append(label, downloadLink(name, bytes));
    if (withActions) {
      if (isText(name))
        li.append(button('Edit', () => edit(name)));
      li.append(button('Remove', () => inTurn(() => {
        delete folder[name];
        showFolder();
        $('add').focus();
      })));
    }
    return li;
  }

  function showFolder() {
    const names = Object.keys(folder).sort();
    $('files').replaceChildren(
      ...names.map((n) => fileItem(n, folder[n], true)));
    $('empty').hidden = names.length > 0;
    $('names').replaceChildren(...names.map((n) => {
      const o = document.createElement('option');
      o.value = n;
      return o;
    }));
    hook.changed();
  }

  async function addFiles(list) {
    const read = [];
    for (const f of list)
      read.push([f.name, new Uint8Array(await f.arrayBuffer())]);
    await inTurn(() => {
      for (const [name, bytes] of read) folder[name] = bytes;
      showFolder();
    });
  }

  function commandArgs() {
    const command = $('command').value;
    const args = [command, $('first').value.trim()];
    if (COMMANDS[command].length > 1) args.push($('second').value.trim());
    if (command === '-e') args.push($('begin').value, $('end').value);
    if ($('condensed').checked && WRITES_TEXT.has(command)) args.push('-con');
    return args;
  }

  function offer(args) {
    $('command').value = args[0];
    $('first').value = args[1];
    showCommand();
  }

  function showCommand() {
    const command = $('command').value;
    const labels = COMMANDS[command];
    $('first-label').textContent = labels[0];
    $('second-box').hidden = labels.length < 2;
    if (labels.length > 1) $('second-label').textContent = labels[1];
    $('range-box').hidden = command !== '-e';
    $('con-box').hidden = !WRITES_TEXT.has(command);
    $('line').textContent = 'quillorn ' + commandArgs().join(' ');
    $('command-help').textContent = HELP[command];
  }

  function same(a, b) {
    if (!a || a.length !== b.length) return false;
    for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
    return true;
  }

  function listed(names) {
    if (names.length < 2) return names.join('');
    return names.slice(0, -1).join(', ') + ' and ' + names[names.length - 1];
  }

  function lines(text) {
    return text.split('\n').map((l) => l.replace(/\r$/, ''))
      .filter((l) => l.trim() !== '');
  }

  // One sentence for the run: what it did to the folder, or why it failed.
  function outcome(result, before) {
    const names = Object.keys(result.files);
    const created = names.filter((n) => !(n in before)).sort();
    const changed = names.filter((n) => n in before &&
      !same(before[n], result.files[n])).sort();
    const removed = Object.keys(before).filter((n) => !(n in result.files))
      .sort();
    const parts = [];
    if (created.length) parts.push(listed(created) + ' created');
    if (changed.length) parts.push(listed(changed) + ' changed');
    if (removed.length) parts.push(listed(removed) + ' removed');
    const what = parts.length ? listed(parts) : '';
    const errors = lines(result.stderr);
    if (result.status === 0) {
      const warnings = errors.filter((l) => l.startsWith('WARNING')).length;
      let tail = '';
      if (warnings === 1) tail = ', with a warning';
      else if (warnings > 1) tail = ', with ' + warnings + ' warnings';
      else if (errors.length) tail = ', with a message on standard error';
      return 'Done: ' + (what || 'nothing changed') + tail + '.';
    }
    // A wrong command line gets the usage screen alone, on standard output.
    const printed = lines(result.stdout);
    const message = errors.find((l) => !l.startsWith('WARNING')) ||
      errors[0] || printed.find((l) => l.startsWith('Usage:')) ||
      printed[0] || 'The program gave no message.';
    return (what ? 'Failed, and yet ' + what + '. ' :
      'Failed: nothing was changed. ') + message;
  }

  // A message that counts lines of the text patch file the run read gets a
  // button that shows that line in the editing area.
  function showLineLinks(args, stderr) {
    const found = [];
    if (READS_TEXT.has(args[0])) {
      const pattern = /(?:at line |^WARNING: Line )(\d+)/;
      for (const l of lines(stderr)) {
        const m = pattern.exec(l);
        if (m && !found.includes(Number(m[1]))) found.push(Number(m[1]));
      }
    }
    const name = READS_TEXT.has(args[0]) ? fileOperands(args)[0] : null;
    const shown = name in folder ? found.slice(0, 20) : [];
    $('line-links').replaceChildren(...shown.map((n) => {
      const li = document.createElement('li');
      li.append(button('Show line ' + n + ' of ' + name,
        () => showLine(name, n)));
      return li;
    }));
    $('line-links').hidden = shown.length === 0;
  }

  function runCommand() {
    return inTurn(runNow);
  }

  async function runNow() {
    const args = commandArgs();
    if (!editGuard(fileOperands(args), runCommand)) return;
    $('run').disabled = true;
    const before = folder;
    const started = performance.now();
    let result;
    try {
      result = await run(args, before);
    } catch (e) {
      $('outcome').textContent = 'The program could not run: ' + e;
      $('exit-status').textContent = '';
      $('run').disabled = false;
      return;
    }
    const ms = performance.now() - started;
    while (urls.length) URL.revokeObjectURL(urls.pop());
    folder = result.files;
    $('stdout').textContent = result.stdout;
    $('stderr').textContent = result.stderr;
    $('outcome').textContent = outcome(result, before);
    $('exit-status').textContent = '(exit status ' + result.status + ')';
    $('ran').textContent = 'quillorn ' + args.join(' ') + ', ' +
      ms.toFixed(1) + ' ms';
    $('status').dataset.ms = ms.toFixed(2);
    const changed = Object.keys(folder).sort()
      .filter((n) => !same(before[n], folder[n]));
    $('changed').replaceChildren(
      ...changed.map((n) => fileItem(n, folder[n], false)));
    $('none-changed').hidden = changed.length > 0;
    showLineLinks(args, result.stderr);
    if (editing !== null && !same(before[editing], folder[editing]))
      reloadEditor();
    showFolder();
    $('run').disabled = false;
    document.body.dataset.runs = String(Number(document.body.dataset.runs ||
      0) + 1);
  }

  // A text patch file is CR LF; the editing area turns every line break
  // into LF, so the file gets its CR LF back when it is put back.
  // Put back unchanged, a file must keep every byte: UTF-8 with its byte
  // order mark where it is valid UTF-8, else one character for each byte
  // (a frame name may hold any byte).
  const strictUtf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
  function decodeFile(bytes) {
    try {
      return strictUtf8.decode(bytes);
    } catch (e) {
      let text = '';
      for (const b of bytes) text += String.fromCharCode(b);
      return text;
    }
  }

  function encodeLike(text, bytes) {
    try {
      strictUtf8.decode(bytes);
      return new TextEncoder().encode(text);
    } catch (e) {
      const out = [];
      for (const c of text) {
        if (c.charCodeAt(0) < 256) out.push(c.charCodeAt(0));
        else out.push(...new TextEncoder().encode(c));
      }
      return new Uint8Array(out);
    }
  }

  const textOf = (bytes) =>
    decodeFile(bytes || new Uint8Array()).replace(/\r\n?/g, '\n');

  function unsavedEdit() {
    return editing !== null && $('editor').value !== textOf(folder[editing]);
  }

  let resumeAfterGuard = null;

  // Whether a run over the folder files `names` may go on now. It may not
  // while the editing area holds changes to one of them that are not in the
  // folder: the user is asked to keep or drop them, and `resume`, if given,
  // is called once they have chosen.
  function editGuard(names, resume) {
    if (!unsavedEdit() || !names.includes(editing)) return true;
    resumeAfterGuard = resume || null;
    $('guard-text').textContent = 'The editing area holds changes to ' +
      editing + ' that are not in the folder yet. Keep them (they go into' +
      ' the folder) or drop them' +
      (resume ? ', and the run goes on.' : '.');
    $('guard').hidden = false;
    $('editor-box').hidden = false;
    $('keep').focus();
    return false;
  }

  function guardChosen(keep) {
    const stored = keep ? store() : Promise.resolve();
    if (!keep) $('editor').value = textOf(folder[editing]);
    showGutter();
    $('guard').hidden = true;
    $('editor').focus();
    resumeOnce(stored);
  }

  // What the guard held up goes on once the folder holds what was chosen;
  // closing the editing area drops its changes, and so chooses too.
  function resumeOnce(stored) {
    const resume = resumeAfterGuard;
    resumeAfterGuard = null;
    if (resume) stored.then(resume);
  }

  function showGutter() {
    const count = $('editor').value.split('\n').length;
    if ($('gutter').dataset.lines !== String(count)) {
      const numbers = [];
      for (let i = 1; i <= count; ++i) numbers.push(i);
      $('gutter').textContent = numbers.join('\n');
      $('gutter').dataset.lines = String(count);
      $('goto-line').max = String(count);
    }
    $('gutter').scrollTop = $('editor').scrollTop;
    showWhere();
  }

  function caretLine() {
    const editor = $('editor');
    return editor.value.slice(0, editor.selectionStart).split('\n').length;
  }

  function showWhere() {
    $('where').textContent = 'Line ' + caretLine() + ' of ' +
      $('gutter').dataset.lines;
  }

  // Puts the caret at the start of line `n` and scrolls it into view.
  function goToLine(n) {
    const editor = $('editor');
    const text = editor.value;
    let at = 0;
    for (let line = 1; line < n && at !== -1; ++line)
      at = text.indexOf('\n', at) + 1 || -1;
    if (at === -1) at = text.length;
    editor.focus();
    editor.setSelectionRange(at, at);
    const height = parseFloat(getComputedStyle(editor).lineHeight);
    editor.scrollTop = Math.max(0, (caretLine() - 1) * height -
      editor.clientHeight / 3);
    showGutter();
  }

  function showLine(name, n) {
    if (editing !== name) {
      if (editing !== null &&
          !editGuard([editing], () => showLine(name, n)))
        return;
      edit(name);
    }
    goToLine(n);
  }

  function edit(name) {
    if (editing === name && unsavedEdit()) {
      $('editor').focus();
      return;
    }
    if (editing !== null && !editGuard([editing], () => edit(name)))
      return;
    editing = name;
    $('editor-title').textContent = 'Editing ' + name;
    $('guard').hidden = true;
    $('editor-box').hidden = false;
    reloadEditor();
    const editor = $('editor');
    editor.focus();
    editor.setSelectionRange(0, 0);
    editor.scrollTop = 0;
    editor.scrollLeft = 0;
    showGutter();
  }

  function reloadEditor() {
    const editor = $('editor');
    const top = editor.scrollTop;
    editor.value = textOf(folder[editing]);
    editor.scrollTop = top;
    showGutter();
  }

  function store() {
    const name = editing;
    const typed = $('editor').value;
    return inTurn(() => {
      let text = typed;
      if (decodeFile(folder[name]).includes('\r\n'))
        text = text.replace(/\r?\n/g, '\r\n');
      folder[name] = encodeLike(text, folder[name]);
      showFolder();
    });
  }

  function putBack() {
    closeEditor(store());
  }

  function closeEditor(stored) {
    $('editor-box').hidden = true;
    $('guard').hidden = true;
    resumeOnce(stored || Promise.resolve());
    editing = null;
    showFolder();
    $('command').focus();
  }


  function start() {
    $('pick').addEventListener('change', async (e) => {
      await addFiles(e.target.files);
      e.target.value = '';
    });
    const drop = $('drop');
    drop.addEventListener('dragover', (e) => {
      e.preventDefault();
      drop.classList.add('over');
    });
    drop.addEventListener('dragleave', () => drop.classList.remove('over'));
    drop.addEventListener('drop', async (e) => {
      e.preventDefault();
      drop.classList.remove('over');
      await addFiles(e.dataTransfer.files);
    });
    for (const id of ['command', 'first', 'second', 'begin', 'end',
      'condensed'])
      $(id).addEventListener('input', showCommand);
    $('command').addEventListener('change', showCommand);
    $('run').addEventListener('click', runCommand);
    $('add').addEventListener('click', () => $('pick').click());
    const editor = $('editor');
    editor.addEventListener('input', showGutter);
    editor.addEventListener('scroll', showGutter);
    // The numbers follow the area's height when the user resizes it.
    new ResizeObserver(() => {
      $('gutter').style.height = editor.offsetHeight + 'px';
    }).observe(editor);
    for (const type of ['keyup', 'click', 'focus'])
      editor.addEventListener(type, showWhere);
    $('goto').addEventListener('click',
      () => goToLine(Number($('goto-line').value) || 1));
    $('goto-line').addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      goToLine(Number($('goto-line').value) || 1);
    });
    $('keep').addEventListener('click', () => guardChosen(true));
    $('drop-edit').addEventListener('click', () => guardChosen(false));
    $('put-back').addEventListener('click', putBack);
    $('cancel').addEventListener('click', () => closeEditor());
    showCommand();
    showFolder();
    $('run').disabled = false;
    $('outcome').textContent = 'Ready.';
    document.body.dataset.ready = performance.now().toFixed(2);
  }

  start();
})();
