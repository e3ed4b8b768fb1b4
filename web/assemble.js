// Makes the one self-contained page: the template with the module and the
// page's scripts inline, the module's code packed (unpack.js, the first of
// the page's scripts, unpacks it), and a Content-Security-Policy that lets
// run only that script and style (by their hashes) and forbids every
// connection.
// Usage: node assemble.js TEMPLATE MODULE_JS MODULE_WASM PAGE_JS... OUTPUT
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const zlib = require('zlib');

const [template, moduleJs, moduleWasm, ...pageJs] = process.argv.slice(2);
const output = pageJs.pop();
const hash = (text) =>
  "'sha256-" + crypto.createHash('sha256').update(text, 'utf8')
    .digest('base64') + "'";

const packed = zlib.deflateSync(fs.readFileSync(moduleWasm),
  { level: zlib.constants.Z_BEST_COMPRESSION }).toString('base64');
const script = [`var quillornPacked = '${packed}';`].concat(
  [moduleJs, ...pageJs].map((name) => fs.readFileSync(name, 'utf8')))
  .join('\n');
if (/<\/script/i.test(script)) {
  console.error('assemble.js: the script holds </script');
  process.exit(1);
}
let page = fs.readFileSync(template, 'utf8');
const style = /<style>([\s\S]*?)<\/style>/.exec(page)[1];
const csp = [
  "default-src 'none'",
  `script-src ${hash(script)} 'wasm-unsafe-eval'`,
  `style-src ${hash(style)}`,
  "connect-src 'none'",
  "form-action 'none'",
  "base-uri 'none'",
].join('; ');
page = page.replace('@CSP@', () => csp).replace('@SCRIPT@', () => script);
fs.writeFileSync(output, page);
