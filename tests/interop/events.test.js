// A standard event-stream client (npm "eventsource") reads the engine's stream.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { EventSource } from 'eventsource'
import { binary, engineEnv, freePort, register, waitForPing } from './engine.js'

// Resolves with the first event of that name whose data passes the check.
function nextEvent (es, name, check = () => true) {
  return new Promise((resolveEvent) => {
    const listener = (event) => {
      const data = JSON.parse(event.data)
      if (!check(data)) return
      es.removeEventListener(name, listener)
      resolveEvent(data)
    }
    es.addEventListener(name, listener)
  })
}

test('event stream: hello, own arrival, a later event, engine.stopping', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'zorvelle-interop-'))
  t.after(() => rmSync(home, { recursive: true, force: true }))
  const port = await freePort()
  const base = `http://127.0.0.1:${port}`
  const hub = register(home, 'hub')
  const studio = register(home, 'studio')
  const engine = spawn(binary, ['--stay'], { env: engineEnv(home, port), stdio: 'ignore' })
  const exited = new Promise((resolveExit) => engine.once('exit', (code) => resolveExit(code)))
  t.after(() => engine.exitCode === null && engine.kill('SIGKILL'))
  await waitForPing(base)

  const headersFor = (secret) => ({ 'x-engine-api': '1', authorization: `Bearer ${secret}` })
  const es = new EventSource(`${base}/engine/v1/events`, {
    fetch: (input, init) => fetch(input, { ...init, headers: { ...init.headers, ...headersFor(hub) } })
  })
  t.after(() => es.close())

  const hello = nextEvent(es, 'hello')
  const ownArrival = nextEvent(es, 'app.connected', (e) => e.data.app === 'hub')
  const studioArrival = nextEvent(es, 'app.connected', (e) => e.data.app === 'studio')
  assert.deepEqual(await hello, { api: 1, version: '0.1.31' })
  const own = await ownArrival
  assert.deepEqual(Object.keys(own), ['kind', 'at', 'data'])
  assert.equal(own.kind, 'app.connected')
  assert.ok(Number.isInteger(own.at) && own.at > 1.6e12)

  // A later event: another app opens its own stream.
  const other = await fetch(`${base}/engine/v1/events`, { headers: headersFor(studio) })
  assert.equal(other.status, 200)
  assert.deepEqual((await studioArrival).data, { app: 'studio' })
  await other.body.cancel()

  const stopping = nextEvent(es, 'engine.stopping')
  const res = await fetch(`${base}/engine/v1/shutdown`, { method: 'POST', headers: headersFor(hub) })
  assert.deepEqual(await res.json(), { stopping: true })
  const stop = await stopping
  assert.equal(stop.kind, 'engine.stopping')
  assert.deepEqual(stop.data, { reason: 'requested by the Hub' })
  es.close()
  assert.equal(await exited, 0)
})
