// The connected-apps gateway stood up for a test: the sign-in service and the maker's backend
// as one HTTPS server with a signed app registry, and an engine signed in to it as Ada.
import { generateKeyPairSync, sign } from 'node:crypto'
import { mkdirSync, writeFileSync } from 'node:fs'
import { createServer as createHttpsServer } from 'node:https'
import { join } from 'node:path'
import { engineEnv, freePort, homeWithModel, register, signIn, signInAnswer, startEngine, testCertificates, until } from './engine.js'

// A 1x1 PNG: every image the cloud makes.
export const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64')

// Ada signs in, her app registry (signed with `key`) lists one web app, "web-app" allowed
// from `origins`, and the cloud makes every image `png`. Its host and port.
async function gatewayBackend (t, tls, key, origins) {
  const server = createHttpsServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    req.resume()
    req.on('end', () => {
      const json = (value) => {
        res.writeHead(200, { 'content-type': 'application/json' })
        res.end(JSON.stringify(value))
      }
      const known = signInAnswer(req.url)
      if (known) return json(known)
      if (req.url.startsWith('/apps/registry')) {
        const payload = JSON.stringify({
          v: 1,
          userId: 'auth0|ada',
          issuedAt: 1700000000000,
          expiresAt: 4000000000000,
          limits: { requestsPerMinute: 100, concurrentChat: 2, concurrentImages: 2, maxTokens: 100000, maxOutputCeiling: 4096, maxInputChars: 20000, imagesPerRequest: 4 },
          apps: [{ clientId: 'web-app', name: 'Writer', purpose: 'Writes.', type: 'web', origins, scopes: ['chat', 'images'], access: 'public', revision: 1, logoHash: 'l' }]
        })
        const sig = sign(null, Buffer.from(`zorvelle-app-registry/v1\n${payload}`), key.privateKey).toString('base64')
        return json({ payload, sig })
      }
      if (req.url === '/media/models') return json({ models: [{ id: 'flux-test', kind: 'image', featured: true, name: 'Flux' }] })
      if (req.url === '/media/jobs') return json({ id: 'cloud-1' })
      if (req.url === '/media/jobs/cloud-1') {
        return json({ status: 'success', outputs: [`https://127.0.0.1:${server.address().port}/cat.png`] })
      }
      if (req.url === '/cat.png') {
        res.writeHead(200, { 'content-type': 'image/png' })
        return res.end(png)
      }
      res.writeHead(404)
      res.end()
    })
  })
  await new Promise((resolveListen) => server.listen(0, '127.0.0.1', resolveListen))
  t.after(() => new Promise((resolveClose) => { server.closeAllConnections(); server.close(resolveClose) }))
  return `127.0.0.1:${server.address().port}`
}

// An engine with the fake runtime (`scenario` adds to it) and the gateway switched on, signed
// in as Ada once her registry is installed. `hub` holds the Hub's request headers.
export async function startGatewayEngine (t, { origins, scenario = {} }) {
  const { home, runtimeDir } = homeWithModel(t, scenario)
  mkdirSync(join(home, '.zorvelle', 'apps'), { recursive: true })
  writeFileSync(join(home, '.zorvelle', 'apps', 'settings.json'), '{"enabled":true}')

  const key = generateKeyPairSync('ed25519')
  const tls = testCertificates(home)
  const domain = await gatewayBackend(t, tls, key, origins)
  const gatewayPort = await freePort()
  const secret = register(home, 'hub')
  const base = await startEngine(t, {
    ...engineEnv(home, await freePort()),
    ZORVELLE_AUTH0_DOMAIN: domain,
    ZORVELLE_AUTH0_CLIENT_ID: 'cid-interop',
    ZORVELLE_AUTH0_AUDIENCE: 'https://api.zorvelle.test',
    ZORVELLE_BACKEND_URL: `https://${domain}`,
    ZORVELLE_TEST_EXTRA_CA_FILE: tls.ca,
    ZORVELLE_TEST_GATEWAY_PORT: String(gatewayPort),
    ZORVELLE_TEST_GATEWAY_TICK_MS: '100',
    ZORVELLE_TEST_STUDIO_POLL_MS: '20',
    ZORVELLE_TEST_REGISTRY_KEY: Buffer.from(key.publicKey.export({ format: 'jwk' }).x, 'base64url').toString('base64')
  })
  const hub = { 'x-engine-api': '1', authorization: `Bearer ${secret}` }
  const back = await signIn(base, hub)
  if (!/You're in/.test(back)) throw new Error(`sign-in failed: ${back}`)
  const state = async () => (await fetch(`${base}/engine/v1/gateway`, { headers: hub })).json()
  await until(async () => (await state()).registry !== null)
  return { base, gateway: `http://127.0.0.1:${gatewayPort}`, hub, home, runtimeDir, state }
}

// The Hub allows the pending connection request `requestId` through its route.
export async function allow (engine, requestId) {
  const res = await fetch(`${engine.base}/engine/v1/gateway/requests/${requestId}`, {
    method: 'POST',
    headers: { ...engine.hub, 'content-type': 'application/json' },
    body: '{"allow":true}'
  })
  if (res.status !== 200) throw new Error(`allowing answered ${res.status}: ${await res.text()}`)
}
