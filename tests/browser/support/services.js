// Local stand-ins of outside services for specs: a service on 127.0.0.1 that answers
// from a script and keeps every request it got.
'use strict';
const http = require('node:http');

// A local service answering "METHOD /path" from a script (a function of the request
// body or a fixed reply); every request is kept.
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
