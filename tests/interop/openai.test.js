// The official OpenAI SDK against the engine's /v1 entry, with the fake local runtime.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import OpenAI from 'openai'
import { binary, engineEnv, freePort, here, register, waitForPing } from './engine.js'

const fakeRuntime = process.env.ZORVELLE_FAKE_OLLAMA ?? resolve(here, '../../build/tests/fake_ollama')
const model = 'qwen3.5:0.8b' // in the built-in catalog

// An engine whose active model is `model`, with the fake runtime installed.
async function engineWithModel (t) {
  const home = mkdtempSync(join(tmpdir(), 'zorvelle-interop-'))
  t.after(() => rmSync(home, { recursive: true, force: true }))
  const engineDir = join(home, '.zorvelle', 'engine')
  const runtimeDir = join(engineDir, 'runtime', 'ollama-v0.35.1')
  mkdirSync(runtimeDir, { recursive: true })
  copyFileSync(fakeRuntime, join(runtimeDir, 'ollama'))
  writeFileSync(join(runtimeDir, 'fake-scenario.json'),
    JSON.stringify({ tags: { models: [{ name: model, size: 1000000000 }] } }))
  writeFileSync(join(engineDir, 'llm.json'),
    JSON.stringify({ active: model, settings: { [model]: { contextLength: 8192, thinking: false } } }))
  const port = await freePort()
  const secret = register(home, 'studio')
  const engine = spawn(binary, ['--stay'], { env: engineEnv(home, port), stdio: 'ignore' })
  const exited = new Promise((resolveExit) => engine.once('exit', resolveExit))
  t.after(async () => {
    // SIGTERM lets the engine stop the runtime it started.
    if (engine.exitCode === null) engine.kill('SIGTERM')
    await exited
  })
  await waitForPing(`http://127.0.0.1:${port}`)
  return new OpenAI({
    baseURL: `http://127.0.0.1:${port}/v1`,
    apiKey: secret,
    defaultHeaders: { 'x-engine-api': '1' },
    maxRetries: 0
  })
}

test('openai SDK: streamed and whole chats, float embeddings', async (t) => {
  const client = await engineWithModel(t)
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
