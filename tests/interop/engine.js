// Starting the built test engine (the engine plus its test seams) for a test: a fresh HOME, a free port, registered apps.
import { execFileSync, spawn } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { createServer } from 'node:net'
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

export function engineEnv (home, port) {
  const env = { ...process.env, HOME: home, ZORVELLE_ENGINE_PORT: String(port) }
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
