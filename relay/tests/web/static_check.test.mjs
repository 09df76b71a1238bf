// The relay's page files against the content-policy rules, and the rules
// against samples that must and must not trip them.
//
//   node relay/tests/web/static_check.test.mjs [static-dir]
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { findViolations } from './page_rules.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const staticDir = process.argv[2] || path.resolve(here, '../../http/static');
const PAGES = ['index.html', 'index-en.html', 'trust.html', 'trust-en.html', 'console.html', 'workspace.html', 'admin.html'];

function filesUnder(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    return entry.isDirectory() ? filesUnder(full) : [full];
  });
}

test('the rules catch what they refuse and pass what is allowed', () => {
  const cases = [
    ['a.js', 'node.innerHTML = value;', ['innerHTML']],
    ['a.js', 'node.outerHTML = value;', ['outerHTML']],
    ['a.js', "node.insertAdjacentHTML('beforeend', v);", ['insertAdjacentHTML']],
    ['a.js', 'document.write(v);', ['document.write']],
    ['a.js', 'eval(text);', ['eval']],
    ['a.js', "const f = new Function('return 1');", ['new Function']],
    ['a.js', "setTimeout('run()', 10);", ['string timer']],
    ['a.js', "node.setAttribute('style', 'color:red');", ['style attribute']],
    ['a.js', "node.style.cssText = 'color:red';", ['cssText']],
    ['a.html', '<button onclick="go()">x</button>', ['inline handler']],
    ['a.html', '<img src=x onerror=alert(1)>', ['inline handler']],
    ['a.html', '<p style="color:red">x</p>', ['inline style']],
    ['a.html', '<style>p{}</style>', ['style element']],
    ['a.html', '<script>alert(1)</script>', ['inline script']],
    ['a.html', '<base href="/">', ['base element']],
    ['a.html', '<a href="javascript:go()">x</a>', ['javascript: URL']],
    ['a.html', '<script src="https://cdn.example.com/x.js"></script>', ['outside origin']],
    ['a.html', '<link rel="stylesheet" href="//fonts.example.com/f.css">', ['outside origin']],
    ['a.css', "@import url('https://fonts.example.com/f.css');", ['outside stylesheet']],
    ['admin.js', "localStorage.setItem('token', t);", ['browser storage']],
    ['admin.js', "sessionStorage.token = t;", ['browser storage']],
    ['admin.js', "document.cookie = 'token=' + t;", ['browser storage']],
    // Allowed forms.
    ['a.js', 'node.textContent = value; node.style.display = "none";', []],
    ['a.js', '// never innerHTML here\nnode.textContent = v;', []],
    ['a.js', "const url = 'http://127.0.0.1:18997/v1';", []],
    ['a.js', 'node.classList.add("x"); retrieval(v);', []],
    ['a.html', '<script type="module" src="/static/js/home.js"></script>', []],
    ['a.html', '<a href="/workspace">x</a> <a href="/en" hreflang="en">English</a>', []],
    ['a.html', '<!-- no <style> here -->', []],
    ['a.css', '.a { color: red; } .b { background: url(data:image/png;base64,AA); }', []],
    ['workspace.js', "localStorage.setItem('sat', v);", ['browser storage']],
  ];
  for (const [name, text, expected] of cases) {
    assert.deepEqual(findViolations(name, text), expected, `${name}: ${text}`);
  }
});

test('the page files keep the rules', () => {
  for (const page of PAGES) assert.ok(fs.existsSync(path.join(staticDir, page)), `missing ${page}`);
  const files = filesUnder(staticDir).filter((f) => /\.(html|js|css)$/.test(f));
  assert.ok(files.some((f) => f.endsWith('site.css')), 'the stylesheet is there');
  const found = files.flatMap((file) =>
    findViolations(path.basename(file), fs.readFileSync(file, 'utf8')).map((rule) => `${path.relative(staticDir, file)}: ${rule}`));
  assert.deepEqual(found, []);
});
