// Starting the built test engine (the engine plus its test seams) for a test: a fresh HOME, a free port, registered apps.
import { execFileSync, spawn } from 'node:child_process'
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

export const here = dirname(fileURLToPath(import.meta.url))
export const binary = process.env.ZORVELLE_ENGINE_BIN ?? resolve(here, '../../build/engine/zorvelle-engine-test')

export function freePort () {
  return new Promise((resolvePort, reject) => {
    const server = createServer()
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolvePort(port))
    })
  })
}

// The local runtime's port for the engines of this test file: one of its own, so a runtime on
// the machine's port 48500 (or another file's fake) is never reached.
export const runtimePort = await freePort()

export function engineEnv (home, port) {
  const env = {
    ...process.env,
    HOME: home,
    ZORVELLE_ENGINE_PORT: String(port),
    ZORVELLE_TEST_RUNTIME_PORT: String(runtimePort)
  }
  delete env.USERPROFILE
  delete env.ZORVELLE_ENGINE_IDLE_SECS
  return env
}

export function register (home, app) {
  execFileSync(binary, ['register-client', app], { env: engineEnv(home, 0), stdio: 'ignore' })
  const file = join(home, '.zorvelle', 'engine', 'clients', `${app}.json`)
  return JSON.parse(readFileSync(file, 'utf8')).secret
}

export async function waitForPing (base) {
  for (let i = 0; i < 500; i++) {
    try {
      const res = await fetch(`${base}/engine/v1/ping`)
      if (res.ok) return
    } catch {}
    await new Promise((resolveWait) => setTimeout(resolveWait, 20))
  }
  throw new Error('engine did not answer')
}

// Starts the engine with `env` for the length of test `t` and waits until it answers; SIGTERM
// at the end lets it stop the runtime it started. Its base address.
export async function startEngine (t, env) {
  const engine = spawn(binary, ['--stay'], { env, stdio: 'ignore' })
  const exited = new Promise((resolveExit) => engine.once('exit', resolveExit))
  t.after(async () => {
    if (engine.exitCode === null) engine.kill('SIGTERM')
    await exited
  })
  const base = `http://127.0.0.1:${env.ZORVELLE_ENGINE_PORT}`
  await waitForPing(base)
  return base
}

// A CA and a certificate for 127.0.0.1 it signed, in `dir`.
export function testCertificates (dir) {
  const file = (name) => join(dir, name)
  const openssl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' })
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=interop test CA',
    '-keyout', file('ca.key'), '-out', file('ca.pem'))
  openssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', file('leaf.key'), '-out', file('leaf.csr'))
  writeFileSync(file('leaf.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n')
  openssl('x509', '-req', '-in', file('leaf.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', file('leaf.ext'), '-out', file('leaf.pem'))
  return { ca: file('ca.pem'), key: readFileSync(file('leaf.key')), cert: readFileSync(file('leaf.pem')) }
}

export const b64url = (text) => Buffer.from(text).toString('base64url')

// What the fake sign-in service and backend answer for `path` (Ada, token "at-interop"), or
// nothing for another path.
export function signInAnswer (path) {
  if (path === '/oauth/token') {
    return {
      access_token: 'at-interop',
      id_token: `${b64url('{"alg":"RS256","typ":"JWT"}')}.${b64url(JSON.stringify({ sub: 'auth0|ada', name: 'Ada' }))}.c2ln`,
      refresh_token: 'rt-1',
      expires_in: 3600,
      token_type: 'Bearer'
    }
  }
  if (path === '/auth/sync') return {}
  if (path === '/me/products') return { products: ['studio'] }
}

// Signs in as the browser would, through the engine at `base`.
export async function signIn (base, headers) {
  const begun = await (await fetch(`${base}/engine/v1/account/sign-in`, { method: 'POST', headers })).json()
  const state = new URL(begun.url).searchParams.get('state')
  return (await fetch(`${base}/engine/v1/auth/callback?code=c1&state=${state}`)).text()
}

const fakeRuntime = process.env.ZORVELLE_FAKE_OLLAMA ?? resolve(here, '../../build/tests/fake_ollama')
export const model = 'qwen3.5:0.8b' // in the built-in catalog

// A HOME for the length of test `t` whose active model is `model`, with the fake runtime
// installed; `scenario` adds to the fake's.
export function homeWithModel (t, scenario = {}) {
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

// Polls `check` until it holds, for at most about 20 seconds.
export async function until (check) {
  for (let i = 0; i < 1000; i++) {
    if (await check()) return
    await new Promise((resolveWait) => setTimeout(resolveWait, 20))
  }
  throw new Error('condition never held')
}
