// The main road through the real window: pair, add a Ryujinx folder through the native picker,
// sync, pull a second PC's change, pick a slot, settle a conflict, and fall back to pairing
// when the server revokes the token. The second PC is a headless harness with its own data.
//
// Usage: node main_road.mjs DRIVER_URL CLIENT HARNESS SERVER_URL SERVER_PID WORK_DIR OUT_DIR
//        CODE_WINDOW CODE_SECOND_PC CODE_SEEDER CODE_REPAIR
import assert from 'node:assert/strict'
import { execFile, spawn } from 'node:child_process'
import { cpSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { promisify } from 'node:util'
import { By } from 'selenium-webdriver'
import { openClient, screenshot } from './client.mjs'

const [driverUrl, client, harnessBinary, serverUrl, serverPid, work, outDir, ...codes] =
  process.argv.slice(2)
const [windowCode, secondPcCode, seederCode, repairCode] = codes
const run = promisify(execFile)
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
mkdirSync(outDir, { recursive: true })

// ---- the save tree: two Ryujinx titles, one of which the server knows with two slots

const STAR = { id: '0100000000001000', name: 'Star Trail' }
const TWIN = { id: '0100000000002000', name: 'Twin Quest' }

function saveDir(emulator, title) {
  const index = title === STAR ? '0000000000000001' : '0000000000000002'
  return join(emulator, 'bis', 'user', 'save', index)
}

function addTitle(emulator, title, files) {
  const dir = saveDir(emulator, title)
  const extraData = Buffer.alloc(8)
  extraData.writeBigUInt64LE(BigInt(`0x${title.id}`))
  mkdirSync(join(dir, '0'), { recursive: true })
  writeFileSync(join(dir, 'ExtraData0'), extraData)
  writeSave(emulator, title, files)
  const gui = join(emulator, 'games', title.id, 'gui')
  mkdirSync(gui, { recursive: true })
  writeFileSync(join(gui, 'metadata.json'), JSON.stringify({ title: title.name }))
}

function writeSave(emulator, title, files) {
  for (const [name, bytes] of Object.entries(files)) {
    writeFileSync(join(saveDir(emulator, title), '0', name), bytes)
  }
}

function readSave(emulator, title, name) {
  return readFileSync(join(saveDir(emulator, title), '0', name))
}

const pcA = join(work, 'pc-a', 'Ryujinx')
const pcB = join(work, 'pc-b', 'Ryujinx')
addTitle(pcA, STAR, { 'slot1.sav': Buffer.alloc(1536, 'a') }) // 1.5 KB
addTitle(pcA, TWIN, { 'slot1.sav': Buffer.alloc(256, 't') }) // 0.25 KB shows as 0.3

// ---- the server, as another device of the same account would use it

async function api(method, path, token, body) {
  const response = await fetch(serverUrl + path, {
    method,
    headers: {
      'content-type': 'application/json',
      ...(token ? { authorization: `Bearer ${token}` } : {}),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(5000),
  })
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${await response.text()}`)
  return response.json()
}

const seeder = await api('POST', '/api/v1/device-pairings/claim', null, {
  code: seederCode,
  label: 'seeder',
  platform: 'linux',
})
const twinGame = await api('POST', '/api/v1/games', seeder.token, {
  platform: 'ryujinx',
  title: TWIN.name,
  try_igdb_cover: false,
})
for (const name of ['Main', 'Speedrun']) {
  await api('POST', `/api/v1/games/${twinGame.id}/slots`, seeder.token, { name })
}

// ---- the second PC: the harness, one JSON request per line

class Harness {
  constructor(dataHome) {
    this.process = spawn(harnessBinary, ['--data-dir', join(dataHome, 'app'), '--stdio'], {
      env: { ...process.env, XDG_DATA_HOME: dataHome },
      stdio: ['pipe', 'pipe', 'inherit'],
    })
    this.waiting = new Map()
    this.nextId = 1
    createInterface({ input: this.process.stdout }).on('line', (line) => {
      const answer = JSON.parse(line)
      this.waiting.get(answer.id)?.(answer)
    })
  }

  async ok(cmd, args) {
    const id = this.nextId++
    const answer = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`harness ${cmd} timed out`)), 15000)
      this.waiting.set(id, (value) => {
        clearTimeout(timer)
        resolve(value)
      })
      this.process.stdin.write(JSON.stringify({ id, cmd, args }) + '\n')
    })
    assert.ok(answer.ok, `harness ${cmd}: ${JSON.stringify(answer.error)}`)
    return answer.value
  }

  close() {
    this.process.stdin.end()
    this.process.kill('SIGKILL')
  }
}

// ---- the window

const driver = await openClient(driverUrl, client)
let second
const literal = (text) => (text.includes("'") ? `"${text}"` : `'${text}'`)
let shots = 0

const shotPath = (name) => join(outDir, `${String(++shots).padStart(2, '0')}-${name}.png`)
const shoot = (name) => screenshot(driver, shotPath(name))
// The whole display, for the native dialogs that the page's screenshot does not hold.
const shootDisplay = (name) => run('import', ['-window', 'root', shotPath(name)])

const pageText = () => driver.executeScript('return document.body.innerText')

async function waitForText(text, ms = 15000) {
  await driver.wait(async () => (await pageText()).includes(text), ms, `never showed "${text}"`)
}

async function heading() {
  return driver.executeScript('return document.querySelector("h1")?.textContent ?? null')
}

async function waitForHeading(text, ms = 15000) {
  await driver.wait(async () => (await heading()) === text, ms, `heading never became "${text}"`)
}

async function click(xpath, ms = 10000) {
  const element = await driver.wait(
    async () => (await driver.findElements(By.xpath(xpath)))[0],
    ms,
    `nothing matches ${xpath}`,
  )
  await element.click()
}

const button = (text) => `//button[normalize-space(.)=${literal(text)}]`
const titleRow = (title) => `//li[.//div[normalize-space(.)=${literal(title)}]]`

async function pill(title) {
  const found = await driver.findElements(
    By.xpath(`${titleRow(title)}//span[contains(@class, 'rounded-full')]`),
  )
  return found.length ? found[0].getText() : null
}

async function waitForPill(title, pattern, ms = 20000) {
  let last
  await driver.wait(
    async () => pattern.test((last = await pill(title)) ?? ''),
    ms,
    `the pill of ${title} never matched ${pattern}`,
  ).catch((error) => {
    throw new Error(`${error.message} (last: ${last})`)
  })
  return last
}

async function nativeWindow(name, ms = 10000) {
  const until = Date.now() + ms
  while (Date.now() < until) {
    try {
      const found = await run('xdotool', ['search', '--onlyvisible', '--name', name])
      return found.stdout.trim().split('\n')[0]
    } catch {
      await sleep(100)
    }
  }
  throw new Error(`no window named ${name} appeared`)
}

async function windowGone(id, ms = 5000) {
  const until = Date.now() + ms
  while (Date.now() < until) {
    try {
      await run('xdotool', ['getwindowname', id])
      await sleep(100)
    } catch {
      return true
    }
  }
  return false
}

const key = (...keys) => run('xdotool', ['key', '--clearmodifiers', ...keys])

// As a person would: open the typed location from the home folder's view, since the recent-files
// view that the chooser may start in ignores a typed path.
async function chooseFolder(path, shotName) {
  const chooser = await nativeWindow('^Select Folder$')
  await run('xdotool', ['windowfocus', '--sync', chooser])
  await key('alt+Home')
  await key('ctrl+l')
  await run('xdotool', ['type', '--delay', '15', path])
  await sleep(400)
  await shootDisplay(shotName)
  // The entry completes a unique folder name with a selected "/", which would open the folder.
  await key('Delete')
  await key('Return')
  if (!(await windowGone(chooser, 2000))) {
    await key('Return')
    assert.ok(await windowGone(chooser), 'the folder chooser stayed open')
  }
}

async function answerQuestion(title, answer, shotName) {
  const dialog = await nativeWindow(`^${title.replace('?', '\\?')}$`)
  await run('xdotool', ['windowfocus', '--sync', dialog])
  await sleep(200)
  await shootDisplay(shotName)
  // Focus starts on the first button, "Yes"; Tab moves it to "No".
  if (answer === 'No') await key('Tab')
  await key('Return')
  assert.ok(await windowGone(dialog), `the question "${title}" stayed open`)
}

// Objects reach the page with their keys in the order the back end wrote them. The keys are
// read inside the page, since WebDriver's own hand-over could reorder them again; the folder
// list is read several times because a lost order showed differently from call to call.
async function checkKeyOrder() {
  const keys = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1]
    const ipc = window.__VORN_IPC__
    const db = 'sqlite::memory:'
    ;(async () => {
      const folders = []
      for (let i = 0; i < 8; i++) folders.push(Object.keys((await ipc.invoke('list_folders'))[0]))
      const error = await ipc
        .invoke('add_folder', { path: '/nowhere', label: 'x', platform: 'dos' })
        .then(() => ({}), (rejection) => rejection)
      await ipc.invoke('plugin:sql|load', { db })
      const rows = await ipc.invoke('plugin:sql|select', {
        db,
        query: 'SELECT 1 AS zeta, 2 AS alpha, 3 AS mid, 4 AS beta',
      })
      await ipc.invoke('plugin:sql|close', { db })
      return { folders, error: Object.keys(error), row: Object.keys(rows[0]) }
    })().then(done, (failure) => done({ failure: String(failure) }))`)
  assert.equal(keys.failure, undefined)
  for (const folder of keys.folders) {
    assert.deepEqual(folder, ['id', 'path', 'label', 'platform', 'added_at_epoch_ms'])
  }
  assert.deepEqual(keys.error, ['kind', 'message'])
  assert.deepEqual(keys.row, ['zeta', 'alpha', 'mid', 'beta'])
}

try {
  // Pairing: the settings file names this server, which neither option of the drop-down holds.
  await waitForHeading('Pair this device', 20000)
  await driver.wait(
    () => driver.executeScript('return document.querySelector("select").selectedIndex === -1'),
    5000,
    'the server drop-down kept a selection although the settings name another server',
  )
  await driver.findElement(By.css('input[maxlength="6"]')).sendKeys(windowCode)
  await shoot('pair')
  await click(button('Pair device'))
  await waitForHeading('Hi, Local Player')
  await waitForText('player@example.test')
  await shoot('home')

  // Folders: a Ryujinx folder offered to the Cemu button is questioned; "No" adds nothing.
  await click(button('Folders'))
  await waitForHeading('Folders')
  await waitForText('No folders tracked yet.')
  await click(button('Add Cemu folder…'))
  await chooseFolder(pcA, 'picker-for-cemu')
  await answerQuestion('Wrong emulator?', 'No', 'wrong-emulator-question')
  await sleep(300)
  assert.ok((await pageText()).includes('No folders tracked yet.'), '"No" still added the folder')

  await click(button('Add Ryujinx folder…'))
  await chooseFolder(pcA, 'picker-for-ryujinx')
  await waitForText('Ryujinx · Ryujinx')
  assert.ok((await pageText()).includes(`· ${pcA}`), 'the row does not show the chosen path')
  await shoot('folders')
  await checkKeyOrder()

  // The titles with their names and sizes.
  await click(`//li/button[.//span[normalize-space(.)='Ryujinx · Ryujinx']]`)
  await waitForHeading('Ryujinx · Ryujinx')
  await waitForText(`${STAR.id} · 1.5 KB`)
  await waitForText(`${TWIN.id} · 0.3 KB`)
  for (const title of [STAR.name, TWIN.name]) assert.equal(await pill(title), 'Ready')
  await shoot('sync-titles')

  // "Sync all": the new title is committed; the game with two slots asks for one.
  await click(button('Sync all'))
  await waitForPill(STAR.name, /^Committed v\d+$/)
  await waitForPill(TWIN.name, /^Pick slot$/)
  await waitForText('Pick a slot:')
  await shoot('sync-committed-and-pick-slot')

  await click(`${titleRow(TWIN.name)}${button('Speedrun')}`)
  await waitForPill(TWIN.name, /^Committed v\d+$/)
  assert.ok(!(await pageText()).includes('Pick a slot:'), 'the slot line stayed after the choice')
  await shoot('sync-slot-committed')

  // The second PC starts from the same bytes, is up to date, then commits a change.
  cpSync(pcA, pcB, { recursive: true })
  second = new Harness(join(work, 'pc-b', 'xdg'))
  await second.ok('set_base_url', { url: serverUrl })
  await second.ok('pair_device', { code: secondPcCode, label: 'pc-b' })
  const secondFolder = await second.ok('add_folder', {
    path: pcB,
    label: 'Ryujinx · Ryujinx',
    platform: 'ryujinx',
  })
  const secondPcSync = async () => {
    const titles = await second.ok('list_titles', { path: pcB, platform: 'ryujinx' })
    const title = titles.find((t) => t.title_id === STAR.id)
    return second.ok('sync_title', { folderId: secondFolder.id, title })
  }
  assert.equal((await secondPcSync()).kind, 'up_to_date')
  const fromB = Buffer.alloc(2048, 'b')
  writeSave(pcB, STAR, { 'slot1.sav': fromB })
  const bCommit = await secondPcSync()
  assert.equal(bCommit.kind, 'committed')

  await click(`${titleRow(STAR.name)}${button('Sync')}`)
  await waitForPill(STAR.name, new RegExp(`^Pulled v${bCommit.version_id}$`))
  assert.deepEqual(readSave(pcA, STAR, 'slot1.sav'), fromB, "the pull did not bring B's bytes")
  await shoot('sync-pulled')

  // Both PCs change the save; the second commits first, so this one's commit is a conflict.
  writeSave(pcA, STAR, { 'slot1.sav': Buffer.alloc(3072, 'A') })
  writeSave(pcB, STAR, { 'slot1.sav': Buffer.alloc(2560, 'B') })
  assert.equal((await secondPcSync()).kind, 'committed')
  await click(`${titleRow(STAR.name)}${button('Sync')}`)
  await waitForPill(STAR.name, /^Branch: .+$/)
  await shoot('sync-conflict')

  await click(button('Back'))
  await waitForHeading('Folders')
  await click(button('Back'))
  await waitForHeading('Hi, Local Player')
  await waitForText('1 pending conflict.')
  await shoot('home-conflict-banner')

  await click(button('Conflicts'))
  await waitForHeading('Conflicts')
  await waitForText(STAR.name)
  assert.match(await pageText(), /branch \S+ · 1 versions/)
  await shoot('conflicts')

  await click(`//li/button[.//*[normalize-space(.)=${literal(STAR.name)}]]`)
  await waitForHeading('Resolve conflict')
  await waitForText('Keep current (HEAD)')
  await waitForText('Keep branch tip')
  const detail = await pageText()
  assert.match(detail, /#[0-9a-f]{12} · pc-b/)
  assert.match(detail, /#[0-9a-f]{12} · Linux · Desktop/)
  await shoot('conflict-detail')

  await click(button('Resolve'))
  await waitForHeading('Conflicts')
  await waitForText('No pending conflicts.')
  await shoot('conflicts-resolved')
  await click(button('Back'))
  await waitForHeading('Hi, Local Player')
  await sleep(500)
  assert.ok(!(await pageText()).includes('pending conflict'), 'the banner stayed after Resolve')

  // The server revokes the token: the next sync drops the session and shows the pairing screen;
  // pairing again returns to the same folder's sync screen.
  process.kill(Number(serverPid), 'SIGUSR1')
  await click(button('Folders'))
  await click(`//li/button[.//span[normalize-space(.)='Ryujinx · Ryujinx']]`)
  await waitForHeading('Ryujinx · Ryujinx')
  await waitForText(STAR.name)
  await click(`${titleRow(STAR.name)}${button('Sync')}`)
  await waitForHeading('Pair this device')
  await shoot('pair-after-revoke')

  await driver.findElement(By.css('input[maxlength="6"]')).sendKeys(repairCode)
  await click(button('Pair device'))
  await waitForHeading('Ryujinx · Ryujinx')
  await waitForText(`${STAR.id} · 3.0 KB`)
  await shoot('sync-after-pairing-again')

  console.log(`main road passed; ${shots} screenshots in ${outDir}`)
} catch (error) {
  await shoot('failure').catch(() => {})
  await shootDisplay('failure-display').catch(() => {})
  throw error
} finally {
  second?.close()
  await driver.quit()
}
