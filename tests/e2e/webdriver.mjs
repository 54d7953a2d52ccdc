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
