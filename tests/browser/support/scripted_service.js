// A local service on 127.0.0.1 answering "METHOD /path" from a script: each entry is a
// fixed reply [status, json] or a function of the parsed request body giving one.
// Every request is kept. The fake of the outside services the pages talk to through
// the program (custom management, audio, match reports, Discord, the AI service).
'use strict';
const http = require('node:http');

async function startService(script) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const key = req.method + ' ' + req.url.split('?')[0];
      requests.push({ key, body, headers: req.headers });
      const entry = script[key];
      const reply = typeof entry === 'function' ? entry(body ? JSON.parse(body) : null) : entry;
      const [status, json] = reply || [404, { error: 'not scripted' }];
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(json));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: 'http://127.0.0.1:' + server.address().port,
    requests,
    sent: (key) => requests.filter((r) => r.key === key),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

module.exports = { startService };
