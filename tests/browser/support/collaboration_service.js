// A fake collaboration service over HTTPS for the browser tests: a throw-away
// certificate authority (made with the openssl command) signs the server's certificate
// for 127.0.0.1, and the program trusts it through SSL_CERT_FILE. One shared document
// per custom with a revision that every accepted PUT raises.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const https = require('node:https');
const { execFileSync } = require('node:child_process');

function makeCertificates(dir) {
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '1', '-subj', '/CN=Velmora Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1']);
  fs.writeFileSync(path.join(dir, 'server.ext'),
    'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n');
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem',
    '-days', '1', '-extfile', 'server.ext']);
  return {
    caFile: path.join(dir, 'ca.pem'),
    key: fs.readFileSync(path.join(dir, 'server.key')),
    cert: fs.readFileSync(path.join(dir, 'server.pem')),
  };
}

async function startCollaborationService() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-collab-'));
  const tls = makeCertificates(dir);
  const state = { revision: 0, settings: {}, devices: [], requests: [] };
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const send = (status, obj) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(obj));
      };
      state.requests.push({ method: req.method, url: req.url, key: req.headers['x-collaboration-key'] });
      const m = /^\/api\/v1\/customs\/([^/]+)\/collaboration\/(.+)$/.exec(req.url);
      if (!m || !String(req.headers['x-collaboration-key'] || '').startsWith('vmcolab_')) return send(401, { ok: false, error: 'bad key' });
      const custom = decodeURIComponent(m[1]);
      const parsed = body ? JSON.parse(body) : null;
      if (req.method === 'GET' && m[2] === 'settings') {
        return send(200, { ok: true, revision: state.revision, schema_version: 2, settings: state.settings, custom_name: custom, operator: 'Caster', operator_id: 'op-1' });
      }
      if (req.method === 'PUT' && m[2] === 'settings') {
        if (parsed.expected_revision !== state.revision) return send(409, { ok: false, error: 'stale revision' });
        state.revision += 1;
        state.settings = parsed.settings;
        return send(200, { ok: true, revision: state.revision });
      }
      if (req.method === 'POST' && m[2] === 'devices') {
        state.devices.push(parsed);
        return send(200, { ok: true, device: parsed });
      }
      return send(404, { ok: false, error: 'not found' });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = 'https://127.0.0.1:' + server.address().port + '/api/v1';
  return {
    base,
    caFile: tls.caFile,
    state,
    async stop() {
      await new Promise((resolve) => server.close(resolve));
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

module.exports = { startCollaborationService };
