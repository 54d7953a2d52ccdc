// Drives the client through WebKitWebDriver and checks the page's bridge to the shell.
// Usage: node webdriver.mjs <driver url> <client binary> <expected base url> <screenshot.png>
import { execFile } from 'node:child_process'
import { promisify } from 'node:util'
import assert from 'node:assert/strict'
import { invoke as invokeIn, openClient, screenshot } from './client.mjs'

const [driverUrl, binary, expectedBaseUrl, screenshotPath] = process.argv.slice(2)

const driver = await openClient(driverUrl, binary)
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
  console.log('webdriver checks passed')
} finally {
  await driver.quit()
}
