// A test certificate authority and the servers' certificates, made with the openssl program.
// The CA file is what the core trusts through DP_TEST_CA_FILE; the "untrusted" pair is signed by
// nobody the core knows, for TLS failures.
import fs from 'node:fs';
import path from 'node:path';
import { ensureFolder, run } from './cache.mjs';

const CURVE = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];

// Every loopback address a world may use, and names for tests that map hosts themselves.
function subjectAltNames() {
  const names = ['DNS:localhost', 'DNS:*.fake-world.test'];
  for (let i = 1; i <= 20; i++) names.push(`IP:127.0.0.${i}`);
  return names.join(',');
}

function build(dir) {
  run('openssl', ['req', '-x509', ...CURVE, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '3650',
    '-subj', '/CN=Desktop Player Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  fs.writeFileSync(path.join(dir, 'server.ext'), [
    `subjectAltName=${subjectAltNames()}`,
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=serverAuth',
    '',
  ].join('\n'));
  run('openssl', ['req', '-new', ...CURVE, '-keyout', 'server.key', '-out', 'server.csr',
    '-subj', '/CN=fake world'], dir);
  run('openssl', ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key',
    '-set_serial', '0x' + Date.now().toString(16), '-days', '800', '-extfile', 'server.ext',
    '-out', 'server.pem'], dir);
  run('openssl', ['req', '-x509', ...CURVE, '-keyout', 'untrusted.key', '-out', 'untrusted.pem',
    '-days', '800', '-subj', '/CN=untrusted fake world',
    '-addext', `subjectAltName=${subjectAltNames()}`], dir);
}

export function ensureCerts(cacheDir) {
  const dir = ensureFolder(cacheDir, 'certs-v1', build);
  const read = (name) => fs.readFileSync(path.join(dir, name));
  return {
    caFile: path.join(dir, 'ca.pem'),
    server: { key: read('server.key'), cert: read('server.pem') },
    untrusted: { key: read('untrusted.key'), cert: read('untrusted.pem') },
  };
}
