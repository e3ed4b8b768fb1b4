// The module's code comes packed (deflate, then base64) to keep the page
// small. It is unpacked and compiled once; every run's module then starts a
// fresh instance of it.
(function () {
  'use strict';
  const compiled = (async () => {
    const packed = Uint8Array.from(atob(quillornPacked),
      (c) => c.charCodeAt(0));
    const stream = new Blob([packed]).stream()
      .pipeThrough(new DecompressionStream('deflate'));
    return WebAssembly.compile(await new Response(stream).arrayBuffer());
  })();
  const start = quillornModule;
  quillornModule = async (settings) => {
    const code = await compiled;
    return start(Object.assign({}, settings, {
      instantiateWasm: (imports, done) => {
        const instance = new WebAssembly.Instance(code, imports);
        done(instance, code);
        return instance.exports;
      },
    }));
  };
})();
