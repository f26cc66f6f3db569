// Web pages in a real browser (Debian's Chromium, headless, driven by playwright-core) against
// the connected-apps gateway and the engine's media addresses. Pages come from two loopback
// origins: the registry lists the first for its web app, and not the second.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { readFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join, resolve, sep } from 'node:path'
import { chromium } from 'playwright-core'
import { here, runtimePort, until } from './engine.js'
import { allow, png, startGatewayEngine } from './gateway.js'

// Debian's own build, never one a tool downloads.
const executablePath = process.env.ZORVELLE_CHROMIUM ?? '/usr/bin/chromium'
const openaiRoot = join(here, 'node_modules', 'openai')

// Serves an empty page at / and the OpenAI library's ES modules, as installed, under /openai/.
async function pageServer (t) {
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://page').pathname
    if (path === '/') {
      res.writeHead(200, { 'content-type': 'text/html' })
      return res.end('<!doctype html><title>Writer</title>')
    }
    const file = resolve(openaiRoot, `.${path.slice('/openai'.length)}`)
    if (path.startsWith('/openai/') && file.startsWith(openaiRoot + sep) && file.endsWith('.mjs')) {
      try {
        const text = await readFile(file)
        res.writeHead(200, { 'content-type': 'text/javascript' })
        return res.end(text)
      } catch {}
    }
    res.writeHead(404)
    res.end()
  })
  await new Promise((resolveListen) => server.listen(0, '127.0.0.1', resolveListen))
  t.after(() => new Promise((resolveClose) => { server.closeAllConnections(); server.close(resolveClose) }))
  return `http://127.0.0.1:${server.address().port}`
}

// A page of `origin` in a context of its own; the browser's console errors are kept in `errors`.
async function openPage (t, browser, origin) {
  const context = await browser.newContext()
  t.after(() => context.close())
  const page = await context.newPage()
  const errors = []
  page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()) })
  await page.goto(`${origin}/`)
  return { page, errors }
}

test('a web page in Chromium: consent, the API by fetch and by the OpenAI library, origins, media', async (t) => {
  assert.ok(existsSync(executablePath), `${executablePath} is missing: run scripts/setup`)
  const listed = await pageServer(t)
  const unlisted = await pageServer(t)
  // The fake runtime keeps the second piece of a streamed answer until told.
  const engine = await startGatewayEngine(t, { origins: [listed], scenario: { hold_at: 1 } })
  const { gateway } = engine
  // Without its sandbox (--no-sandbox), which refuses to run as root, as CI runs; with a HOME
  // of its own, where it keeps its crash reports and settings.
  const browserHome = mkdtempSync(join(tmpdir(), 'zorvelle-chromium-'))
  const browser = await chromium.launch({ executablePath, chromiumSandbox: false, env: { ...process.env, HOME: browserHome } })
  t.after(async () => {
    await browser.close()
    rmSync(browserHome, { recursive: true, force: true })
  })
  const app = await openPage(t, browser, listed)
  let token

  await t.test('the consent flow as a web app does it', async () => {
    const asked = await app.page.evaluate(async (gateway) => {
      const b64url = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes)))
        .replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '')
      const post = async (path, body) => {
        const res = await fetch(`${gateway}${path}`, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify(body)
        })
        return { status: res.status, body: await res.json() }
      }
      const verifier = b64url(crypto.getRandomValues(new Uint8Array(32)))
      const challenge = b64url(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier)))
      const asked = await post('/auth/request', { client_id: 'web-app', code_challenge: challenge, code_challenge_method: 'S256' })
      // Polls at once, then at the interval it was told, until the user answers.
      window.polls = []
      window.tokens = (async () => {
        for (;;) {
          const got = await post('/auth/token', { grant_type: 'zorvelle_request', request_id: asked.body.request_id, code_verifier: verifier })
          window.polls.push(got.body.error ?? 'tokens')
          if (got.status === 200) return got.body
          if (got.body.error !== 'authorization_pending') throw new Error(JSON.stringify(got.body))
          await new Promise((resolveWait) => setTimeout(resolveWait, asked.body.interval * 1000))
        }
      })()
      return asked
    }, gateway)
    assert.equal(asked.status, 200)
    assert.equal(asked.body.interval, 2)

    // The Hub shows the request with the code the page shows, and allows it.
    const { pending } = await engine.state()
    assert.equal(pending.length, 1)
    assert.equal(pending[0].userCode, asked.body.user_code)
    assert.equal(pending[0].origin, listed)
    await app.page.waitForFunction(() => window.polls.includes('authorization_pending'))
    await allow(engine, asked.body.request_id)

    const tokens = await app.page.evaluate(() => window.tokens)
    // Pending until the Hub allowed it (one poll or more, as fast as this machine is), then tokens.
    const polls = await app.page.evaluate(() => window.polls)
    assert.equal(polls.at(-1), 'tokens')
    assert.ok(polls.length >= 2 && polls.slice(0, -1).every((p) => p === 'authorization_pending'), polls.join(', '))
    assert.equal(tokens.token_type, 'Bearer')
    assert.equal(tokens.scope, 'chat images')
    token = tokens.access_token
  })

  await t.test('/v1/models, and a streamed chat read chunk by chunk with fetch()', async () => {
    const models = await app.page.evaluate(async ({ gateway, token }) => {
      const res = await fetch(`${gateway}/v1/models`, { headers: { authorization: `Bearer ${token}` } })
      return res.json()
    }, { gateway, token })
    assert.deepEqual(models.data.map((m) => m.id), ['zorvelle'])

    // The first piece reaches the page while the runtime still holds the next one.
    const head = await app.page.evaluate(async ({ gateway, token }) => {
      const res = await fetch(`${gateway}/v1/chat/completions`, {
        method: 'POST',
        headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
        body: JSON.stringify({ messages: [{ role: 'user', content: 'hi' }], stream: true })
      })
      window.reader = res.body.pipeThrough(new TextDecoderStream()).getReader()
      // Up to the end of the first event, however the bytes were cut on the way.
      let first = ''
      while (!first.includes('\n\n')) {
        const piece = await window.reader.read()
        if (piece.done) break
        first += piece.value
      }
      return { status: res.status, type: res.headers.get('content-type'), first }
    }, { gateway, token })
    assert.equal(head.status, 200)
    assert.equal(head.type, 'text/event-stream')
    assert.match(head.first, /"Hello"/)
    assert.doesNotMatch(head.first, /\[DONE\]/)

    await fetch(`http://127.0.0.1:${runtimePort}/fake/release`, { method: 'POST' })
    let text = head.first
    text += await app.page.evaluate(async () => {
      let rest = ''
      for (let piece = await window.reader.read(); !piece.done; piece = await window.reader.read()) rest += piece.value
      return rest
    })
    const events = text.split('\n').filter((line) => line.startsWith('data: ')).map((line) => line.slice(6))
    assert.equal(events.at(-1), '[DONE]')
    const words = events.slice(0, -1).map((data) => JSON.parse(data).choices[0]?.delta?.content ?? '')
    assert.equal(words.join(''), 'Hello from the fake runtime')
  })

  await t.test('the official OpenAI library from the page', async () => {
    const got = await app.page.evaluate(async ({ gateway, token }) => {
      const { default: OpenAI } = await import('/openai/index.mjs')
      const client = new OpenAI({ baseURL: `${gateway}/v1`, apiKey: token, dangerouslyAllowBrowser: true, maxRetries: 0 })
      const models = await client.models.list()
      const stream = await client.chat.completions.create({ model: 'any', messages: [{ role: 'user', content: 'hi' }], stream: true })
      let text = ''
      for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? ''
      return { ids: models.data.map((m) => m.id), text }
    }, { gateway, token })
    assert.deepEqual(got, { ids: ['zorvelle'], text: 'Hello from the fake runtime' })
  })

  await t.test('a page of an unlisted origin is refused by the browser', async () => {
    const other = await openPage(t, browser, unlisted)
    const outcomes = await other.page.evaluate(async ({ gateway, token }) => {
      const attempt = async (path, init) => {
        try {
          return `answered ${(await fetch(`${gateway}${path}`, init)).status}`
        } catch (e) {
          return e.name
        }
      }
      return [
        // Preflighted: the gateway refuses the preflight.
        await attempt('/v1/models', { headers: { authorization: `Bearer ${token}` } }),
        // Simple requests: answered without CORS headers, so the page may not read them.
        await attempt('/'),
        await attempt('/auth/request', { method: 'POST', body: '{"client_id":"web-app"}' })
      ]
    }, { gateway, token })
    assert.deepEqual(outcomes, ['TypeError', 'TypeError', 'TypeError'])
    // The browser says why, in the page's console (which may reach us after the answer).
    await until(() => other.errors.some((e) => e.includes(`from origin '${unlisted}' has been blocked by CORS policy`)))
  })

  await t.test('a media address in an <img>, then fetched with CORS by the page', async () => {
    const picture = join(engine.home, 'picture.png')
    writeFileSync(picture, png)
    const res = await fetch(`${engine.base}/engine/v1/library`, {
      method: 'POST',
      headers: { ...engine.hub, 'content-type': 'application/json' },
      body: JSON.stringify({ path: picture })
    })
    assert.equal(res.status, 200)
    const url = `${engine.base}${(await res.json()).fileUrl}`

    const seen = await app.page.evaluate(async (url) => {
      const img = new Image()
      img.src = url
      await img.decode()
      // The answer the <img> left in the cache has no CORS headers: it must not be reused.
      const res = await fetch(url)
      return { width: img.naturalWidth, bytes: [...new Uint8Array(await res.arrayBuffer())] }
    }, url)
    assert.equal(seen.width, 1)
    assert.deepEqual(Buffer.from(seen.bytes), png)
  })
})
