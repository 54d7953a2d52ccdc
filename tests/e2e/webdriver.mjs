// Drives the client through WebKitWebDriver and checks the page's bridge to the shell.
// Usage: node webdriver.mjs <driver url> <client binary> <expected base url> <screenshot.png>
import { execFile } from 'node:child_process'
import { promisify } from 'node:util'
import assert from 'node:assert/strict'
import { invoke as invokeIn, openClient, screenshot } from './client.mjs'

const [driverUrl, binary, expectedBaseUrl, screenshotPath] = process.argv.slice(2)

const driver = await openClient(driverUrl, binary)
let closedByThePage = false
try {
  const invoke = (cmd, args) => invokeIn(driver, cmd, args)

  assert.deepEqual(await invoke('current_base_url', {}), { ok: true, value: expectedBaseUrl })
  assert.deepEqual(await invoke('no_such_command', {}), {
    ok: false,
    error: 'Command no_such_command not found',
  })
  assert.deepEqual(
    await invoke('plugin:sql|execute', { db: 'sqlite:smoke.db', query: 'select 1', values: [] }),
    { ok: false, error: 'Command plugin:sql|execute not allowed by ACL' },
  )
  assert.deepEqual(await invoke('plugin:deep-link|get_current', {}), { ok: true, value: null })

  // The shell's message handler is out of the page's reach, in its frames too: nothing the page
  // posts becomes a value in the window's process unless the bridge has found it to be text
  // within the bound.
  assert.deepEqual(
    await driver.executeScript(
      `const frame = document.createElement('iframe')
       document.body.appendChild(frame)
       const seen = [window, frame.contentWindow].map((w) => typeof w.webkit?.messageHandlers?.vornIpc)
       frame.remove()
       return seen`,
    ),
    ['undefined', 'undefined'],
  )
  // What is not text never reaches the shell, not even as text it would turn into.
  await driver.executeScript(
    `const call = (detail) => document.dispatchEvent(new CustomEvent('vorn-ipc-call', { detail }))
     call(['0 {"cmd":"set_base_url","args":{"url":"http://forged.invalid"}}'])
     call(Array.from({ length: 4000000 }, (_, i) => i))`,
  )
  assert.deepEqual(await invoke('current_base_url', {}), { ok: true, value: expectedBaseUrl })
  // Text is measured in UTF-8 bytes, as the shell counts it, and refused past the bound.
  const limit = 1024 * 1024
  const within = { pad: '\u00e9'.repeat(400000) }
  assert.deepEqual(await invoke('current_base_url', within), { ok: true, value: expectedBaseUrl })
  const past = { pad: '\u00e9'.repeat(600000) }
  const bytes = Buffer.byteLength(JSON.stringify({ cmd: 'current_base_url', args: past }))
  assert.deepEqual(await invoke('current_base_url', past), {
    ok: false,
    error: `IPC message of ${bytes} bytes is larger than the limit of ${limit} bytes`,
  })

  // A later launch hands its link to this instance, which shows nothing new.
  const link = 'vorn://smoke/forwarded?x=1'
  await promisify(execFile)(binary, [link], { timeout: 10000 })
  await driver.wait(
    async () => (await invoke('plugin:deep-link|get_current', {})).value?.[0] === link,
    5000,
    'the forwarded link never became current',
  )
  assert.equal((await driver.getAllWindowHandles()).length, 1)

  await screenshot(driver, screenshotPath)

  // Last, as it ends the client: the page keeps both of the plugin's threads in statements that
  // never end, each of whose steps takes as long as the limits allow, and closes its window;
  // the caller sees the process end with the window.
  assert.deepEqual(await invoke('plugin:sql|load', { db: 'sqlite:vorn.db' }), {
    ok: true,
    value: 'sqlite:vorn.db',
  })
  const costlySteps =
    "WITH t(x) AS (SELECT printf('%.*c', 65000, 'a')), " +
    "n(y) AS (SELECT substr(x, 1, 32000) || 'b' FROM t), " +
    'c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT count(*) FROM c, t, n WHERE ' +
    Array(16).fill('instr(x, y)').join(' + ') +
    ' > (SELECT count(*) FROM tracked_folders) + i'
  await driver.executeScript(
    `for (let i = 0; i < 3; i++)
       window.__VORN_IPC__.invoke('plugin:sql|select', { db: 'sqlite:vorn.db', query: arguments[0] })
     setTimeout(() => window.close(), 300)`,
    costlySteps,
  )
  closedByThePage = true
  console.log('webdriver checks passed')
} finally {
  if (!closedByThePage) await driver.quit()
}
