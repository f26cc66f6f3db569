// The phone link against a relay on the `ws` package over TLS: the upgrade, the opening
// exchange, the Airdock's state, a fragmented request, a ping and the close when the link is
// switched off.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync } from 'node:fs'
import { createServer } from 'node:https'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { WebSocketServer } from 'ws'
import { engineEnv, freePort, register, signIn, signInAnswer, startEngine, testCertificates } from './engine.js'

// Values in arrival order, each taken by one `next()`.
function queue () {
  const items = []
  const takers = []
  return {
    push (v) { takers.length ? takers.shift()(v) : items.push(v) },
    next () { return items.length ? Promise.resolve(items.shift()) : new Promise((resolveNext) => takers.push(resolveNext)) }
  }
}

// The sign-in service and the backend, whose "/ws" is the relay.
async function fakeBackend (t, tls) {
  const server = createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    req.resume()
    req.on('end', () => {
      const json = (status, value) => {
        res.writeHead(status, { 'content-type': 'application/json' })
        res.end(JSON.stringify(value))
      }
      const known = signInAnswer(req.url)
      if (known) return json(200, known)
      json(404, { error: 'no route' })
    })
  })
  const relay = { sockets: queue(), messages: queue(), states: queue(), pongs: queue(), closes: queue(), upgrades: [] }
  const wss = new WebSocketServer({ server, path: '/ws' })
  wss.on('connection', (ws, req) => {
    relay.upgrades.push(req.headers)
    // The Airdock pushes come on their own time: kept apart from the answers.
    ws.on('message', (data, isBinary) => {
      const text = data.toString()
      const state = text.startsWith('{"state":') && JSON.parse(text).type === 'airdock:state'
      ;(state ? relay.states : relay.messages).push({ text, isBinary })
    })
    ws.on('pong', (payload) => relay.pongs.push(payload.toString()))
    ws.on('close', (code) => relay.closes.push(code))
    relay.sockets.push(ws)
  })
  await new Promise((resolveListen) => server.listen(0, '127.0.0.1', resolveListen))
  t.after(() => new Promise((resolveClose) => {
    for (const ws of wss.clients) ws.terminate()
    wss.close()
    server.closeAllConnections()
    server.close(resolveClose)
  }))
  return { port: server.address().port, relay }
}

test('the link speaks to a standard WebSocket server', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'zorvelle-interop-'))
  t.after(() => rmSync(home, { recursive: true, force: true }))
  const tls = testCertificates(home)
  const { port: backendPort, relay } = await fakeBackend(t, tls)
  const domain = `127.0.0.1:${backendPort}`
  const port = await freePort()
  const secret = register(home, 'hub')
  const base = await startEngine(t, {
    ...engineEnv(home, port),
    ZORVELLE_AUTH0_DOMAIN: domain,
    ZORVELLE_AUTH0_CLIENT_ID: 'cid-interop',
    ZORVELLE_AUTH0_AUDIENCE: 'https://api.zorvelle.test',
    ZORVELLE_BACKEND_URL: `https://${domain}/`,
    ZORVELLE_TEST_EXTRA_CA_FILE: tls.ca
  })
  const headers = { 'x-engine-api': '1', authorization: `Bearer ${secret}` }
  assert.match(await signIn(base, headers), /You're in/)
  const switchTo = (enabled) => fetch(`${base}/engine/v1/phone/enabled`, {
    method: 'POST',
    headers: { ...headers, 'content-type': 'application/json' },
    body: JSON.stringify({ enabled })
  })
  assert.equal((await switchTo(true)).status, 200)

  const ws = await relay.sockets.next()
  const upgrade = relay.upgrades[0]
  for (const name of ['sec-websocket-protocol', 'sec-websocket-extensions', 'user-agent']) {
    assert.equal(upgrade[name], undefined, name)
  }
  ws.send('{"type":"auth:required"}')
  assert.deepEqual(await relay.messages.next(), { text: '{"token":"at-interop","type":"auth"}', isBinary: false })
  ws.send('{"type":"auth:ok"}')
  const hello = (await relay.messages.next()).text
  assert.equal(JSON.stringify(JSON.parse(hello)), hello, 'compact')
  assert.deepEqual(Object.keys(JSON.parse(hello)), ['linkId', 'name', 'type', 'version'])
  assert.equal(JSON.parse(hello).version, '0.1.31')
  ws.send('{"type":"link:ok"}')
  // Linked: the Airdock's state at once, empty for an account without a paired phone.
  assert.deepEqual(await relay.states.next(), {
    text: '{"state":{"flights":[],"launched":0,"questions":[]},"type":"airdock:state"}',
    isBinary: false
  })

  // One request in three fragments, then a ping with a payload.
  ws.send('{"type":"rpc:req', { fin: false })
  ws.send('uest","id":"f1",', { fin: false })
  ws.send('"method":"home.nope"}', { fin: true })
  assert.deepEqual(await relay.messages.next(), {
    text: '{"error":{"code":"E_UNSUPPORTED"},"id":"f1","ok":false,"type":"rpc:response"}',
    isBinary: false
  })
  ws.ping('p1')
  assert.equal(await relay.pongs.next(), 'p1')
  const phone = await (await fetch(`${base}/engine/v1/phone`, { headers })).json()
  assert.equal(phone.connected, true)

  // Switched off: the engine closes the connection itself.
  assert.equal((await switchTo(false)).status, 200)
  assert.equal(await relay.closes.next(), 1000)
})
