// The official OpenAI SDK against the engine's /v1 entry and the connected-apps gateway,
// with the fake local runtime.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import OpenAI from 'openai'
import { engineEnv, freePort, homeWithModel, model, register, startEngine, until } from './engine.js'
import { allow, startGatewayEngine } from './gateway.js'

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

test('openai SDK through the connected-apps gateway, after the consent flow', async (t) => {
  const origin = 'https://writer.example'
  const engine = await startGatewayEngine(t, { origins: [origin] })

  // The web app's side, as a page would do it with Web Crypto.
  const { gateway } = engine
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
  await allow(engine, asked.body.request_id)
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
