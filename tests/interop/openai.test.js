// The official OpenAI SDK against the engine's /v1 entry, with the fake local runtime.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import OpenAI from 'openai'
import { engineEnv, freePort, here, register, startEngine } from './engine.js'

const fakeRuntime = process.env.ZORVELLE_FAKE_OLLAMA ?? resolve(here, '../../build/tests/fake_ollama')
const model = 'qwen3.5:0.8b' // in the built-in catalog

// An engine whose active model is `model`, with the fake runtime installed; `scenario`
// adds to the fake's.
async function engineWithModel (t, scenario = {}) {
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
