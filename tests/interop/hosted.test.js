// The official OpenAI SDK streaming a hosted model through the engine, signed in against
// a fake sign-in service and backend over HTTPS with a test CA of its own.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync } from 'node:fs'
import { createServer } from 'node:https'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import OpenAI from 'openai'
import { engineEnv, freePort, register, signIn, signInAnswer, startEngine, testCertificates } from './engine.js'

const sse = (data) => `data: ${JSON.stringify(data)}\n\n`
const delta = (content) => sse({ choices: [{ index: 0, delta: { content } }] })
const settlement = { choices: [], zorvelle: { credits: 1.25, source: 'billed', balance: 9 } }

// The sign-in service and the maker's backend as one server; every request is recorded.
async function fakeBackend (t, tls) {
  const seen = []
  const server = createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    let body = ''
    req.on('data', (piece) => { body += piece })
    req.on('end', () => {
      seen.push({ method: req.method, path: req.url, headers: req.headers, body })
      const json = (status, value) => {
        res.writeHead(status, { 'content-type': 'application/json' })
        res.end(JSON.stringify(value))
      }
      const known = signInAnswer(req.url)
      if (known) return json(200, known)
      if (req.url === '/models/hosted') return json(200, { open: true, models: [{ id: 'm1' }] })
      if (req.url === '/models/hosted/v1/chat/completions') {
        res.writeHead(200, { 'content-type': 'text/event-stream' })
        for (const piece of [delta('Hel'), delta('lo'),
          sse({ choices: [], usage: { prompt_tokens: 5, completion_tokens: 2 } }),
          sse(settlement), 'data: [DONE]\n\n']) res.write(piece)
        return res.end()
      }
      json(404, { error: 'no route' })
    })
  })
  await new Promise((resolveListen) => server.listen(0, '127.0.0.1', resolveListen))
  t.after(() => new Promise((resolveClose) => { server.closeAllConnections(); server.close(resolveClose) }))
  return { port: server.address().port, seen }
}

test('the SDK streams a hosted model and never sees the settlement', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'zorvelle-interop-'))
  t.after(() => rmSync(home, { recursive: true, force: true }))
  const tls = testCertificates(home)
  const backend = await fakeBackend(t, tls)
  const domain = `127.0.0.1:${backend.port}`
  const port = await freePort()
  const secret = register(home, 'studio')
  const env = {
    ...engineEnv(home, port),
    ZORVELLE_AUTH0_DOMAIN: domain,
    ZORVELLE_AUTH0_CLIENT_ID: 'cid-interop',
    ZORVELLE_AUTH0_AUDIENCE: 'https://api.zorvelle.test',
    ZORVELLE_BACKEND_URL: `https://${domain}`,
    ZORVELLE_TEST_EXTRA_CA_FILE: tls.ca
  }
  const base = await startEngine(t, env)

  // Signing in as the browser would.
  const headers = { 'x-engine-api': '1', authorization: `Bearer ${secret}` }
  const back = await signIn(base, headers)
  assert.match(back, /You're in/)

  const client = new OpenAI({
    baseURL: `${base}/v1`,
    apiKey: secret,
    defaultHeaders: { 'x-engine-api': '1', 'x-engine-model': 'zorvelle:m1', 'x-engine-task': 'interop-1' },
    maxRetries: 0
  })
  const stream = await client.chat.completions.create({
    model: 'anything',
    messages: [{ role: 'user', content: 'hi' }],
    stream: true
  })
  const chunks = []
  for await (const chunk of stream) chunks.push(chunk)
  assert.equal(chunks.map((c) => c.choices[0]?.delta?.content ?? '').join(''), 'Hello')
  assert.ok(chunks.every((c) => !('zorvelle' in c)), 'the settlement stays in the engine')
  assert.ok(chunks.every((c) => c.choices.length > 0), 'no chunk without choices reached the SDK')

  // An app that asks for usage gets the usage chunk, and still not the settlement.
  const counted = await client.chat.completions.create({
    model: 'anything',
    messages: [{ role: 'user', content: 'hi' }],
    stream: true,
    stream_options: { include_usage: true }
  })
  const withUsage = []
  for await (const chunk of counted) withUsage.push(chunk)
  assert.deepEqual(withUsage.at(-1).usage, { prompt_tokens: 5, completion_tokens: 2 })
  assert.ok(withUsage.every((c) => !('zorvelle' in c)), 'the settlement stays in the engine')

  const chat = backend.seen.find((r) => r.path === '/models/hosted/v1/chat/completions')
  assert.equal(chat.headers.authorization, 'Bearer at-interop')
  assert.equal(chat.headers['x-zorvelle-task'], 'interop-1')
  assert.equal(JSON.parse(chat.body).model, 'm1')
})
