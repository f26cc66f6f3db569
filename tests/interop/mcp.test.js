// A real MCP server from npm (server-everything over stdio) managed through the engine's routes.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { EventSource } from 'eventsource'
import { engineEnv, freePort, here, register, startEngine } from './engine.js'

const entry = join(here, 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js')

// Resolves with the first "mcp.log" line of `name` that passes the check.
function logLine (es, name, check) {
  return new Promise((resolveLine) => {
    const listener = (event) => {
      const { data } = JSON.parse(event.data)
      if (data.name !== name || !check(data.entry)) return
      es.removeEventListener('mcp.log', listener)
      resolveLine(data.entry)
    }
    es.addEventListener('mcp.log', listener)
  })
}

test('server-everything runs, lists its tools and has its roots request answered', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'zorvelle-interop-'))
  t.after(() => rmSync(home, { recursive: true, force: true }))
  mkdirSync(join(home, '.zorvelle'), { recursive: true })
  writeFileSync(join(home, '.zorvelle', 'mcp.json'), JSON.stringify({
    mcpServers: { everything: { command: process.execPath, args: [entry, 'stdio'] } }
  }))
  const port = await freePort()
  const hub = register(home, 'hub')
  const base = await startEngine(t, engineEnv(home, port))
  const headers = { 'x-engine-api': '1', authorization: `Bearer ${hub}` }
  const es = new EventSource(`${base}/engine/v1/events`, {
    fetch: (input, init) => fetch(input, { ...init, headers: { ...init.headers, ...headers } })
  })
  t.after(() => es.close())
  await new Promise((resolveOpen) => es.addEventListener('hello', resolveOpen, { once: true }))

  const ready = logLine(es, 'everything', (e) => e.stream === 'system' && e.text.startsWith('Ready: '))
  const roots = logLine(es, 'everything', (e) => e.stream === 'out' && e.text.includes('"result":{"roots":[]}'))
  const first = await (await fetch(`${base}/engine/v1/mcp/servers`, { headers })).json()
  assert.equal(first.servers[0].status, 'starting')
  await ready

  const list = await (await fetch(`${base}/engine/v1/mcp/servers`, { headers })).json()
  const row = list.servers[0]
  assert.equal(row.status, 'running')
  const names = row.tools.map((tool) => tool.name)
  assert.ok(names.includes('echo'), names.join(', '))
  assert.ok(names.includes('get-sum'), names.join(', '))

  const tools = await (await fetch(`${base}/engine/v1/mcp/tools`, { headers })).json()
  assert.ok(tools.tools.some((tool) => tool.server === 'everything' && tool.name === 'echo'))

  const answer = JSON.parse((await roots).text)
  assert.deepEqual(answer.result, { roots: [] })
  assert.equal(answer.jsonrpc, '2.0')
})

test('server-everything tools are called through the engine', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'zorvelle-interop-'))
  t.after(() => rmSync(home, { recursive: true, force: true }))
  mkdirSync(join(home, '.zorvelle'), { recursive: true })
  writeFileSync(join(home, '.zorvelle', 'mcp.json'), JSON.stringify({
    mcpServers: {
      everything: { command: process.execPath, args: [entry, 'stdio'], env: { ZORVELLE_PROBE: 'from mcp.json' } }
    }
  }))
  const port = await freePort()
  const hub = register(home, 'hub')
  const base = await startEngine(t, engineEnv(home, port))
  const headers = { 'x-engine-api': '1', authorization: `Bearer ${hub}`, 'content-type': 'application/json' }
  // The first call starts the server and waits until it runs.
  const call = async (tool, args) => {
    const res = await fetch(`${base}/engine/v1/mcp/call`, {
      method: 'POST', headers, body: JSON.stringify({ server: 'everything', tool, arguments: args })
    })
    assert.equal(res.status, 200, await res.clone().text())
    return res.json()
  }

  const echo = await call('echo', { message: 'hi' })
  assert.deepEqual(echo.content, [{ type: 'text', text: 'Echo: hi' }])

  const sum = await call('get-sum', { a: 2, b: 3 })
  assert.equal(sum.content[0].type, 'text')
  assert.match(sum.content[0].text, /\b5\b/)

  const env = await call('get-env', {})
  assert.equal(JSON.parse(env.content[0].text).ZORVELLE_PROBE, 'from mcp.json')
})
