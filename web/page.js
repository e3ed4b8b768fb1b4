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
  // What the frame table (table.js) takes from the page: the folder, a way
  // to store a file into it, and a notice after every change of it.
  const hook = {
    folder: () => folder,
    store: (name, bytes) => { folder[name] = bytes; showFolder(); },
    changed: () => {},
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
  const WRITES_TEXT = new Set(['-rt', '-cb', '-e']);

  function isText(name) {
    return /\.frt$/i.test(name);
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
      li.append(button('Remove', () => {
        delete folder[name];
        showFolder();
        $('pick').focus();
      }));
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
    for (const f of list)
      folder[f.name] = new Uint8Array(await f.arrayBuffer());
    showFolder();
  }

  function commandArgs() {
    const command = $('command').value;
    const args = [command, $('first').value.trim()];
    if (COMMANDS[command].length > 1) args.push($('second').value.trim());
    if (command === '-e') args.push($('begin').value, $('end').value);
    if ($('condensed').checked && WRITES_TEXT.has(command)) args.push('-con');
    return args;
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
  }

  function same(a, b) {
    if (!a || a.length !== b.length) return false;
    for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
    return true;
  }

  async function runCommand() {
    const args = commandArgs();
    $('run').disabled = true;
    const before = folder;
    const started = performance.now();
    let result;
    try {
      result = await run(args, before);
    } catch (e) {
      $('status').textContent = 'The program could not run: ' + e;
      $('run').disabled = false;
      return;
    }
    const ms = performance.now() - started;
    while (urls.length) URL.revokeObjectURL(urls.pop());
    folder = result.files;
    $('stdout').textContent = result.stdout;
    $('stderr').textContent = result.stderr;
    $('status').textContent = 'quillorn ' + args.join(' ') +
      ': exit status ' + result.status + ' (' + ms.toFixed(1) + ' ms)';
    $('status').dataset.ms = ms.toFixed(2);
    const changed = Object.keys(folder).sort()
      .filter((n) => !same(before[n], folder[n]));
    $('changed').replaceChildren(
      ...changed.map((n) => fileItem(n, folder[n], false)));
    showFolder();
    $('run').disabled = false;
    document.body.dataset.runs = String(Number(document.body.dataset.runs ||
      0) + 1);
  }

  // A text patch file is CR LF; the editing area turns every line break
  // into LF, so the file gets its CR LF back when it is put back.
  function edit(name) {
    editing = name;
    $('editor-title').textContent = 'Editing ' + name;
    $('editor').value = new TextDecoder().decode(folder[name]);
    $('editor-box').hidden = false;
    $('editor').focus();
  }

  function putBack() {
    let text = $('editor').value;
    if (new TextDecoder().decode(folder[editing]).includes('\r\n'))
      text = text.replace(/\r?\n/g, '\r\n');
    folder[editing] = new TextEncoder().encode(text);
    closeEditor();
  }

  function closeEditor() {
    $('editor-box').hidden = true;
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
    $('put-back').addEventListener('click', putBack);
    $('cancel').addEventListener('click', closeEditor);
    showCommand();
    showFolder();
    $('run').disabled = false;
    $('status').textContent = 'Ready.';
    document.body.dataset.ready = performance.now().toFixed(2);
  }

  start();
})();
