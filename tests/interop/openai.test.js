// The official OpenAI SDK against the engine's /v1 entry and the connected-apps gateway,
// with the fake local runtime.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { generateKeyPairSync, sign } from 'node:crypto'
import { createServer as createHttpsServer } from 'node:https'
import OpenAI from 'openai'
import { engineEnv, freePort, here, register, signIn, signInAnswer, startEngine, testCertificates } from './engine.js'

const fakeRuntime = process.env.ZORVELLE_FAKE_OLLAMA ?? resolve(here, '../../build/tests/fake_ollama')
const model = 'qwen3.5:0.8b' // in the built-in catalog

// A HOME for the length of test `t` whose active model is `model`, with the fake runtime
// installed; `scenario` adds to the fake's.
function homeWithModel (t, scenario = {}) {
  const home = mkdtempSync(join(tmpdir(), 'zorvelle-interop-'))
  t.after(() => rmSync(home, { recursive: true, force: true }))
  const engineDir = join(home, '.zorvelle', 'engine')
  const runtimeDir = join(engineDir, 'runtime', 'ollama-v0.35.1')
  mkdirSync(runtimeDir, { recursive: true })
  copyFileSync(fakeRuntime, join(runtimeDir, 'ollama'))
  writeFileSync(join(runtimeDir, 'fake-scenario.json'),
    JSON.stringify({ tags: { models: [{ name: model, size: 1000000000 }] }, ...scenario }))
  writeFileSync(join(engineDir, 'llm.json'),
    JSON.stringify({ active: model, settings: { [model]: { contextLength: 8192, thinking: false } } }))
  return { home, runtimeDir }
}

// An engine over homeWithModel's HOME.
async function engineWithModel (t, scenario = {}) {
  const { home, runtimeDir } = homeWithModel(t, scenario)
  const port = await freePort()
  const secret = register(home, 'studio')
  const base = await startEngine(t, engineEnv(home, port))
  const client = new OpenAI({
    baseURL: `${base}/v1`,
    apiKey: secret,
    defaultHeaders: { 'x-engine-api': '1' },
    maxRetries: 0
  })
  const api = async (method, path, body) => {
    const headers = { 'x-engine-api': '1', authorization: `Bearer ${secret}` }
    if (body) headers['content-type'] = 'application/json'
    const res = await fetch(`${base}${path}`, { method, headers, body: body && JSON.stringify(body) })
    return res.json()
  }
  const runtimeRequests = () => readFileSync(join(runtimeDir, 'fake-requests.jsonl'), 'utf8')
    .split('\n').filter(Boolean).map((line) => JSON.parse(line))
  return { client, api, runtimeRequests }
}

async function until (check) {
  for (let i = 0; i < 1000; i++) {
    if (await check()) return
    await new Promise((resolveWait) => setTimeout(resolveWait, 20))
  }
  throw new Error('condition never held')
}

test('openai SDK: streamed and whole chats, float embeddings', async (t) => {
  const { client } = await engineWithModel(t)
  const messages = [{ role: 'user', content: 'Say hello.' }]

  const stream = await client.chat.completions.create({ model: 'anything', messages, stream: true })
  let text = ''
  let usageChunks = 0
  for await (const chunk of stream) {
    if (chunk.usage) usageChunks++
    text += chunk.choices[0]?.delta?.content ?? ''
  }
  assert.equal(text, 'Hello from the fake runtime')
  assert.equal(usageChunks, 0, 'no usage chunk unless the client asks')

  const whole = await client.chat.completions.create({ model: 'anything', messages })
  assert.equal(whole.choices[0].message.content, 'Hello from the fake runtime')
  assert.equal(whole.usage.total_tokens, 12)

  const embedded = await client.embeddings.create({ model, input: 'hello', encoding_format: 'float' })
  assert.deepEqual(embedded.data[0].embedding, [0.5, -0.25, 0])
})

test('openai SDK: aborted while queued behind a GPU lease, and mid-stream', async (t) => {
  // The fake keeps the second piece of a streamed answer until told.
  const { client, api, runtimeRequests } = await engineWithModel(t, { hold_at: 1 })
  const messages = [{ role: 'user', content: 'Say hello.' }]
  const lease = await api('POST', '/engine/v1/gpu/lease', { kind: 'image' })

  const queued = new AbortController()
  const waiting = client.chat.completions.create({ model: 'm', messages, stream: true }, { signal: queued.signal })
  await until(async () => (await api('GET', '/engine/v1/gpu')).schedule.queue.length === 1)
  queued.abort()
  await assert.rejects(waiting)
  await until(async () => (await api('GET', '/engine/v1/gpu')).schedule.queue.length === 0)
  await api('DELETE', `/engine/v1/gpu/lease/${lease.id}`)

  const reading = new AbortController()
  const stream = await client.chat.completions.create({ model: 'm', messages, stream: true }, { signal: reading.signal })
  // The SDK ends the iteration quietly once aborted.
  const seen = []
  for await (const chunk of stream) {
    seen.push(chunk.choices[0].delta.content)
    reading.abort()
  }
  assert.deepEqual(seen, ['Hello'])

  await until(async () => (await api('GET', '/engine/v1/status')).jobs === 0)
  const { schedule } = await api('GET', '/engine/v1/gpu')
  assert.deepEqual([schedule.active, schedule.queue], [[], []])
  const chats = runtimeRequests().filter((r) => r.target === '/v1/chat/completions')
  assert.equal(chats.length, 1, 'the aborted wait never reached the runtime')
  await until(async () => (await api('GET', '/engine/v1/usage')).rows.length === 1)
  const [row] = (await api('GET', '/engine/v1/usage')).rows
  assert.equal(row.requests, 1)
  assert.equal(row.estimated, 1)
})

// The sign-in service and the maker's backend as one HTTPS server: Ada signs in, her app
// registry (signed with `key`) lists one web app, and the cloud makes every image a 1x1 PNG.
const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64')

async function gatewayBackend (t, tls, key, origin) {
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
          apps: [{ clientId: 'web-app', name: 'Writer', purpose: 'Writes.', type: 'web', origins: [origin], scopes: ['chat', 'images'], access: 'public', revision: 1, logoHash: 'l' }]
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

test('openai SDK through the connected-apps gateway, after the consent flow', async (t) => {
  const origin = 'https://writer.example'
  const { home } = homeWithModel(t)
  mkdirSync(join(home, '.zorvelle', 'apps'), { recursive: true })
  writeFileSync(join(home, '.zorvelle', 'apps', 'settings.json'), '{"enabled":true}')

  const key = generateKeyPairSync('ed25519')
  const tls = testCertificates(home)
  const domain = await gatewayBackend(t, tls, key, origin)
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
  assert.match(await signIn(base, hub), /You're in/)
  await until(async () => (await (await fetch(`${base}/engine/v1/gateway`, { headers: hub })).json()).registry !== null)

  // The web app's side, as a page would do it with Web Crypto.
  const gateway = `http://127.0.0.1:${gatewayPort}`
  const verifier = Buffer.from(crypto.getRandomValues(new Uint8Array(32))).toString('base64url')
  const challenge = Buffer.from(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier))).toString('base64url')
  const post = async (path, body) => {
    const res = await fetch(`${gateway}${path}`, {
      method: 'POST',
      headers: { origin, 'content-type': 'application/json' },
      body: JSON.stringify(body)
    })
    return { status: res.status, body: await res.json() }
  }
  const asked = await post('/auth/request', { client_id: 'web-app', code_challenge: challenge, code_challenge_method: 'S256' })
  assert.equal(asked.status, 200)
  assert.match(asked.body.user_code, /^[A-Z0-9]{3}-[A-Z0-9]{3}$/)
  const allowed = await fetch(`${base}/engine/v1/gateway/requests/${asked.body.request_id}`, {
    method: 'POST',
    headers: { ...hub, 'content-type': 'application/json' },
    body: '{"allow":true}'
  })
  assert.equal(allowed.status, 200)
  const tokens = await post('/auth/token', { grant_type: 'zorvelle_request', request_id: asked.body.request_id, code_verifier: verifier })
  assert.equal(tokens.status, 200)

  const client = new OpenAI({
    baseURL: `${gateway}/v1`,
    apiKey: tokens.body.access_token,
    defaultHeaders: { origin },
    maxRetries: 0
  })
  const models = await client.models.list()
  assert.deepEqual(models.data.map((m) => m.id), ['zorvelle'])

  const stream = await client.chat.completions.create({ model: 'any', messages: [{ role: 'user', content: 'hi' }], stream: true })
  let text = ''
  for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? ''
  assert.equal(text, 'Hello from the fake runtime')

  const image = await client.images.generate({ prompt: 'a cat', size: '256x256', response_format: 'b64_json' })
  assert.ok(Buffer.from(image.data[0].b64_json, 'base64').subarray(1, 4).equals(Buffer.from('PNG')))
})
