// "Sync all" in the real window against the reference server; see bench/sync-all-window.
// Usage: node sync_all_window.mjs BUILD_DIR COUNT...
import { spawn } from 'node:child_process'
import { once } from 'node:events'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { openClient } from '../tests/e2e/client.mjs'

const [buildDir, ...counts] = process.argv.slice(2)
const bin = (name) => join(resolve(buildDir), 'bin', name)
const sleep = (ms) => new Promise((done) => setTimeout(done, ms))
const groups = []

// Each in a process group of its own, ended whole at exit.
function start(command, args, env = process.env) {
  const child = spawn(command, args, { env, detached: true, stdio: ['pipe', 'pipe', 'inherit'] })
  groups.push(child.pid)
  return child
}

function endAll() {
  for (const pid of groups.splice(0)) {
    try {
      process.kill(-pid, 'SIGKILL')
    } catch {}
  }
}

async function freePort() {
  const server = createServer().listen(0, '127.0.0.1')
  await once(server, 'listening')
  const { port } = server.address()
  server.close()
  return port
}

function writeTitles(root, count) {
  for (let i = 0; i < count; i++) {
    const dir = join(root, 'bis', 'user', 'save', (i + 1).toString(16).padStart(16, '0'))
    mkdirSync(join(dir, '0'), { recursive: true })
    const titleId = 0x0100000000010000n + BigInt(i) * 0x10000n
    const extraData = Buffer.alloc(8)
    extraData.writeBigUInt64LE(titleId)
    writeFileSync(join(dir, 'ExtraData0'), extraData)
    writeFileSync(join(dir, '0', 'slot.sav'), Buffer.alloc(2048, i % 251))
    // A named title gets a game of its own on the server, so its first sync commits.
    const gui = join(root, 'games', titleId.toString(16).padStart(16, '0'), 'gui')
    mkdirSync(gui, { recursive: true })
    writeFileSync(join(gui, 'metadata.json'), JSON.stringify({ title: `Game ${i}` }))
  }
}

async function harnessSetUp(env, dataDir, requests) {
  const harness = start(bin('vorn-harness'), ['--data-dir', dataDir, '--stdio'], env)
  const lines = createInterface({ input: harness.stdout })
  for (const [id, request] of requests.entries()) {
    harness.stdin.write(JSON.stringify({ id, ...request }) + '\n')
    const [line] = await once(lines, 'line')
    const answer = JSON.parse(line)
    if (!answer.ok) throw new Error(`${request.cmd}: ${JSON.stringify(answer.error)}`)
  }
  harness.stdin.end()
  await once(harness, 'exit')
}

// In the page: press "Sync all" and wait until every pill reads the wanted label; a pass that
// gets no further for 30 s answers how far it got instead of a time.
const SYNC_ALL = `
  const [wanted, done] = [new RegExp(arguments[0]), arguments[arguments.length - 1]]
  const started = performance.now()
  let [reached, movedAt] = [-1, started]
  ;[...document.querySelectorAll('button')].find((b) => b.textContent === 'Sync all').click()
  const timer = setInterval(() => {
    const pills = [...document.querySelectorAll('li span.rounded-full')]
    const now = performance.now()
    const matching = pills.filter((pill) => wanted.test(pill.textContent)).length
    if (matching !== reached) [reached, movedAt] = [matching, now]
    if (matching === pills.length) done(now - started)
    else if (now - movedAt > 30000) done(\`stalled with \${matching} of \${pills.length} done\`)
    else return
    clearInterval(timer)
  }, 50)`

// In the page: the same commands, one after another, with nothing shown.
const SYNC_BY_BRIDGE = `
  const done = arguments[arguments.length - 1]
  const ipc = window.__VORN_IPC__
  ;(async () => {
    const [folder] = await ipc.invoke('list_folders', {})
    const titles = await ipc.invoke('list_titles', { path: folder.path, platform: folder.platform })
    const started = performance.now()
    for (const title of titles) await ipc.invoke('sync_title', { folderId: folder.id, title })
    return performance.now() - started
  })().then(done, (failure) => done(String(failure)))`

async function measure(count) {
  const work = mkdtempSync('/tmp/vorn-bench-sync-all-')
  try {
    const dataHome = join(work, 'data')
    const runtime = join(work, 'run')
    mkdirSync(dataHome)
    mkdirSync(runtime, { mode: 0o700 })
    const env = { ...process.env, XDG_DATA_HOME: dataHome, XDG_RUNTIME_DIR: runtime, HOME: work }
    const dataDir = join(dataHome, 'app.vorn.desktop')
    const saves = join(work, 'Ryujinx')
    writeTitles(saves, count)

    const server = start(bin('vorn-devserver'), ['--port', '0', '--code', '424242'])
    const [first] = await once(createInterface({ input: server.stdout }), 'line')
    const serverUrl = first.replace(/^vorn-devserver listening on /, '')
    mkdirSync(dataDir, { recursive: true })
    writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ base_url: serverUrl }))
    await harnessSetUp(env, dataDir, [
      { cmd: 'pair_device', args: { code: '424242', label: 'bench' } },
      { cmd: 'add_folder', args: { path: saves, label: 'Bench', platform: 'ryujinx' } },
    ])

    const port = await freePort()
    start('WebKitWebDriver', [`--port=${port}`], env)
    const driverUrl = `http://127.0.0.1:${port}`
    for (let i = 0; i < 100 && !(await fetch(`${driverUrl}/status`).catch(() => null)); i++) {
      await sleep(100)
    }
    const driver = await openClient(driverUrl, bin('vorn'))
    try {
      await driver.manage().setTimeouts({ script: 30 * 60 * 1000 })
      const heading = () => driver.executeScript('return document.querySelector("h1")?.textContent')
      const press = (text) =>
        driver.executeScript(
          `[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]).click()`,
          text,
        )
      await driver.wait(async () => (await heading())?.startsWith('Hi, '), 20000, 'no home screen')
      await press('Folders')
      await driver.wait(async () => (await heading()) === 'Folders', 10000, 'no folders screen')
      await driver.wait(
        () => driver.executeScript('return document.querySelector("li > button") !== null'),
        10000,
        'no folder listed',
      )
      await driver.executeScript('document.querySelector("li > button").click()')
      await driver.wait(
        () => driver.executeScript('return document.querySelectorAll("li span.rounded-full").length'),
        60000,
        'no titles listed',
      )
      const listed = await driver.executeScript(
        'return document.querySelectorAll("li span.rounded-full").length',
      )
      if (listed !== count) throw new Error(`listed ${listed} titles, not ${count}`)

      const figures = [
        ['Sync all, each title committed', await driver.executeAsyncScript(SYNC_ALL, '^Committed v')],
        ['Sync all again, each up to date', await driver.executeAsyncScript(SYNC_ALL, '^Up to date$')],
        ['the same syncs, nothing shown', await driver.executeAsyncScript(SYNC_BY_BRIDGE)],
      ]
      for (const [what, ms] of figures) {
        if (typeof ms !== 'number') throw new Error(`${what}: ${ms}`)
        const each = `${(ms / count).toFixed(1).padStart(6)} ms a title`
        const whole = `${(ms / 1000).toFixed(1).padStart(6)} s in all`
        console.log(`${String(count).padStart(5)} titles  ${each}  ${whole}  ${what}`)
      }
    } finally {
      await driver.quit().catch(() => {})
    }
  } finally {
    endAll()
    rmSync(work, { recursive: true, force: true })
  }
}

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    endAll()
    process.exit(1)
  })
}
try {
  for (const count of counts) await measure(Number(count))
} finally {
  endAll()
}
