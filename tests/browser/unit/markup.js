// A stand-in document for Node: the pages' element builders build into it, and html()
// writes what they built as HTML, every text and attribute value escaped with the
// pages' one escaping helper. Installed as the global document while a test runs.
'use strict';
const { escapeHTML } = require('../../../static/js/common.js');

class StandInText {
  constructor(text) {
    this.nodeType = 3;
    this.text = String(text);
  }
  get html() {
    return escapeHTML(this.text);
  }
}

class StandInElement {
  constructor(tag) {
    this.nodeType = 1;
    this.tag = String(tag).toLowerCase();
    this.attributes = new Map();
    this.children = [];
    const attributes = this.attributes;
    this.dataset = new Proxy({}, {
      set(target, key, value) {
        attributes.set('data-' + String(key).replace(/[A-Z]/g, (c) => '-' + c.toLowerCase()), String(value));
        return true;
      },
    });
    this.style = {
      setProperty(prop, value) {
        attributes.set('style', (attributes.get('style') || '') + prop + ': ' + value + ';');
      },
    };
  }
  set className(value) {
    this.attributes.set('class', String(value));
  }
  get className() {
    return this.attributes.get('class') || '';
  }
  set textContent(value) {
    this.children = [new StandInText(value)];
  }
  set hidden(value) {
    if (value) this.attributes.set('hidden', '');
    else this.attributes.delete('hidden');
  }
  setAttribute(name, value) {
    this.attributes.set(String(name), String(value));
  }
  addEventListener() {}
  appendChild(child) {
    this.children.push(child);
    return child;
  }
  append(...children) {
    for (const c of children) this.appendChild(typeof c === 'object' ? c : new StandInText(c));
  }
  get html() {
    const attrs = [...this.attributes].map(([k, v]) => ' ' + k + '="' + escapeHTML(v) + '"').join('');
    return '<' + this.tag + attrs + '>' + this.children.map((c) => c.html).join('') + '</' + this.tag + '>';
  }
}

const standInDocument = {
  createElement: (tag) => new StandInElement(tag),
  createTextNode: (text) => new StandInText(text),
};

// The HTML of a built node, of a list of nodes, or '' for nothing (null).
function html(built) {
  if (built === null || built === undefined) return '';
  return [].concat(built).map((n) => n.html).join('');
}

globalThis.document = standInDocument;

module.exports = { html, standInDocument };
