// A throw-away certificate authority and a server certificate for the loopback fakes. Made with
// the openssl command line for each test run, so no private key is ever committed.
import { execFileSync } from 'node:child_process'
import { createHash, X509Certificate } from 'node:crypto'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

export interface TestTls {
  /** PEM of the test CA: the only certificate a test client should trust. */
  ca: string
  /** PEM key and certificate of the server, valid for `hostnames`, 127.0.0.1 and localhost. */
  key: string
  cert: string
  /** Base64 SHA-256 of the server's public key, for Chromium's SPKI trust list. */
  spkiSha256: string
}

function openssl(args: string[], cwd: string): void {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] })
}

/**
 * A CA and a server certificate for the given DNS names (wildcards allowed), plus localhost and
 * 127.0.0.1 unless `loopbackNames` is false.
 */
export function createTestTls(hostnames: string[], { loopbackNames = true } = {}): TestTls {
  const dir = mkdtempSync(join(tmpdir(), 'orvanta-tls-'))
  try {
    const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
    openssl(
      ['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2']
        .concat(['-subj', '/CN=Orvanta Test CA'])
        .concat(['-addext', 'basicConstraints=critical,CA:TRUE'])
        .concat(['-addext', 'keyUsage=critical,keyCertSign,cRLSign']),
      dir,
    )
    openssl(
      ['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr'].concat([
        '-subj',
        '/CN=orvanta-test-server',
      ]),
      dir,
    )
    const names = [...hostnames, ...(loopbackNames ? ['localhost'] : [])]
      .map((name) => `DNS:${name}`)
      .concat(loopbackNames ? ['IP:127.0.0.1'] : [])
      .join(',')
    writeFileSync(
      join(dir, 'server.ext'),
      `subjectAltName=${names}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n`,
    )
    openssl(
      ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key']
        .concat(['-CAcreateserial', '-out', 'server.pem', '-days', '2', '-sha256'])
        .concat(['-extfile', 'server.ext']),
      dir,
    )
    const cert = readFileSync(join(dir, 'server.pem'), 'utf8')
    const spki = new X509Certificate(cert).publicKey.export({ type: 'spki', format: 'der' })
    return {
      ca: readFileSync(join(dir, 'ca.pem'), 'utf8'),
      key: readFileSync(join(dir, 'server.key'), 'utf8'),
      cert,
      spkiSha256: createHash('sha256').update(spki).digest('base64'),
    }
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}
