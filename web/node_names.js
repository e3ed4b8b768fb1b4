// Node gives the names of a folder as text, so one that is not UTF-8 comes
// back changed, and the look at its kind that every listing makes fails,
// ending the listing. No command line can name such a file here, so the
// listing passes over it, as the Windows build passes over a name that
// UTF-8 cannot spell.
Module['preRun'] = (Module['preRun'] || []).concat(function () {
  var list = FS.readdir;
  FS.readdir = function (path) {
    var names = list(path);
    var spelt = new Set();
    try {
      for (var raw of require('fs').readdirSync(path, {encoding: 'buffer'})) {
        var name = raw.toString();
        if (Buffer.from(name).equals(raw))
          spelt.add(name);
      }
    } catch (e) {
      return names;
    }
    return names.filter(function (name) {
      return name === '.' || name === '..' || spelt.has(name);
    });
  };
});
