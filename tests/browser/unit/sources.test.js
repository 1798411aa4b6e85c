// A scan of the page scripts (static/js, vendored code excluded) and the page
// templates: every server call goes through the request module, no markup is built
// from strings, nothing is published on window but what the page must expose, and
// every page script is an ES module.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '..', '..', '..');
const SCRIPTS = path.join(ROOT, 'static', 'js');
const REQUEST_MODULE = 'request.js';
// The replay state that the page exposes as movementData.
const PUBLISHED = new Set(['movementData']);

function scripts(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) return e.name === 'vendor' ? [] : scripts(full);
    return e.name.endsWith('.js') ? [full] : [];
  });
}

// The source without comments (string contents that look like comments may go too;
// that only hides text, never code).
function code(source) {
  return source.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:'"\\])\/\/.*$/gm, '$1');
}

const CONSTANT = /^\s*(?:'[^'\\]*'|"[^"\\]*"|`[^`$\\]*`)\s*;?\s*$/;

// The faults of one script's source: [rule, line].
function faults(source, isRequestModule) {
  const found = [];
  code(source).split('\n').forEach((line, i) => {
    const at = i + 1;
    if (!isRequestModule && /(?:^|[^\w$])fetch\s*\(/.test(line)) found.push(['fetch', at]);
    const assign = /\.(innerHTML|outerHTML)\s*\+?=(?!=)(.*)$/.exec(line);
    if (assign && !CONSTANT.test(assign[2])) found.push([assign[1], at]);
    const adjacent = /\.insertAdjacentHTML\s*\(\s*[^,]+,(.*)\)/.exec(line);
    if (adjacent && !CONSTANT.test(adjacent[1])) found.push(['insertAdjacentHTML', at]);
    if (/\.insertAdjacentHTML\s*\(/.test(line) && !adjacent) found.push(['insertAdjacentHTML', at]);
    if (/document\.write(?:ln)?\s*\(/.test(line)) found.push(['document.write', at]);
    const published = /(?:^|[^\w$.])window\.(\w+)\s*=(?!=)/.exec(line);
    if (published && !PUBLISHED.has(published[1])) found.push(['window.' + published[1], at]);
  });
  return found;
}

test('the scan finds what it looks for', () => {
  const cases = [
    ['const r = await fetch(route);', false, ['fetch']],
    ['return win.fetch(input, init);', false, ['fetch']],
    ['return win.fetch(input, init);', true, []],
    ['const r = await request(route); // fetch(x) in a comment', false, []],
    ['node.innerHTML = markup;', false, ['innerHTML']],
    ['node.innerHTML += "<b>" + name;', false, ['innerHTML']],
    ['node.outerHTML = `<i>${x}</i>`;', false, ['outerHTML']],
    ["node.innerHTML = '';", false, []],
    ['node.innerHTML = "<hr>";', false, []],
    ['if (node.innerHTML === x) return;', false, []],
    ["node.insertAdjacentHTML('beforeend', html);", false, ['insertAdjacentHTML']],
    ["node.insertAdjacentHTML('beforeend', '<hr>');", false, []],
    ['win.document.write(page);', false, ['document.write']],
    ['window.Dashboard = { start };', false, ['window.Dashboard']],
    ['window.movementData = S;', false, []],
    ['if (window.movementData === null) return;', false, []],
  ];
  for (const [source, isRequestModule, rules] of cases) {
    assert.deepEqual(faults(source, isRequestModule).map(([rule]) => rule), rules, source);
  }
});

test('page scripts: server calls through the request module, no markup from strings, no globals', () => {
  const files = scripts(SCRIPTS);
  assert.ok(files.some((f) => path.basename(f) === REQUEST_MODULE), 'the request module exists');
  const all = [];
  for (const file of files) {
    const rel = path.relative(SCRIPTS, file);
    for (const [rule, line] of faults(fs.readFileSync(file, 'utf8'), rel === REQUEST_MODULE)) all.push(rel + ':' + line + ' ' + rule);
  }
  assert.deepEqual(all, []);
});

test('the pages load their scripts as ES modules', () => {
  const dir = path.join(ROOT, 'templates');
  const classic = [];
  for (const name of fs.readdirSync(dir).filter((n) => n.endsWith('.html'))) {
    const page = fs.readFileSync(path.join(dir, name), 'utf8');
    for (const tag of page.match(/<script\b[^>]*\bsrc=[^>]*>/g) || []) {
      if (!/\btype="module"/.test(tag)) classic.push(name + ': ' + tag);
    }
  }
  assert.deepEqual(classic, []);
});
