// The official OpenAI SDK against the custom-endpoint road, with an Anthropic Messages
// endpoint behind it (tests/support/custom_road_host serves both).
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { dirname, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import OpenAI from 'openai'

const here = dirname(fileURLToPath(import.meta.url))
const host = process.env.ZORVELLE_CUSTOM_ROAD_HOST ?? resolve(here, '../../build/tests/custom_road_host')

async function road (t) {
  const child = spawn(host, [], { stdio: ['pipe', 'pipe', 'inherit'] })
  const exited = new Promise((resolveExit) => child.once('exit', resolveExit))
  t.after(async () => {
    child.stdin.end()
    await exited
  })
  const port = await new Promise((resolvePort, reject) => {
    createInterface({ input: child.stdout }).once('line', (line) => resolvePort(Number(line.split(' ')[1])))
    child.once('exit', () => reject(new Error('the road host ended')))
  })
  return new OpenAI({
    baseURL: `http://127.0.0.1:${port}/v1`,
    apiKey: 'unused',
    defaultHeaders: { 'x-engine-model': 'custom:anth' },
    maxRetries: 0
  })
}

const weather = {
  type: 'function',
  function: {
    name: 'get_weather',
    parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] }
  }
}

test('the stream helper ends with two complete tool calls', async (t) => {
  const client = await road(t)
  const stream = client.chat.completions.stream({
    model: 'any',
    messages: [{ role: 'user', content: 'Weather in Paris and Oslo?' }],
    tools: [weather]
  })
  const completion = await stream.finalChatCompletion()
  const [choice] = completion.choices
  assert.equal(choice.finish_reason, 'tool_calls')
  assert.equal(choice.message.content, 'Checking both cities.')
  assert.deepEqual(
    choice.message.tool_calls.map((c) => [c.id, c.function.name, JSON.parse(c.function.arguments)]),
    [
      ['toolu_paris', 'get_weather', { city: 'Paris' }],
      ['toolu_oslo', 'get_weather', { city: 'Oslo' }]
    ])
})

test('an error mid-stream raises the SDK error with the endpoint message', async (t) => {
  const client = await road(t)
  const stream = await client.chat.completions.create({
    model: 'any',
    stream: true,
    messages: [{ role: 'user', content: 'Please fail mid-stream.' }]
  })
  const seen = []
  await assert.rejects(async () => {
    for await (const chunk of stream) seen.push(chunk)
  }, (err) => {
    assert.ok(err instanceof OpenAI.APIError, String(err))
    assert.match(err.message, /Overloaded/)
    return true
  })
  assert.equal(seen.map((c) => c.choices[0]?.delta?.content ?? '').join(''), 'Half an ans')
})
