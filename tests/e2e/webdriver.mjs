// Drives the client through WebKitWebDriver and checks the page's bridge to the shell.
// Usage: node webdriver.mjs <driver url> <client binary> <expected base url> <screenshot.png>
import { execFile } from 'node:child_process'
import { writeFile } from 'node:fs/promises'
import { promisify } from 'node:util'
import assert from 'node:assert/strict'
import { WebDriver } from 'selenium-webdriver'
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js'
import { Capabilities } from 'selenium-webdriver'

const [driverUrl, binary, expectedBaseUrl, screenshotPath] = process.argv.slice(2)

const capabilities = new Capabilities()
capabilities.set('webkitgtk:browserOptions', { binary, args: ['--automation'] })

const driver = await WebDriver.createSession(new Executor(new HttpClient(driverUrl)), capabilities)
try {
  await driver.manage().setTimeouts({ script: 10000 })
  // A new session answers before the page has run; wait for the shell's entry point only.
  await driver.wait(
    () => driver.executeScript('return typeof window.__VORN_IPC__?.invoke === "function"'),
    20000,
    'window.__VORN_IPC__ never appeared',
  )

  const invoke = (cmd, args) =>
    driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__VORN_IPC__.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value }),
         (error) => done({ ok: false, error }))`,
      cmd,
      args,
    )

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

  await writeFile(screenshotPath, Buffer.from(await driver.takeScreenshot(), 'base64'))
  console.log('webdriver checks passed')
} finally {
  await driver.quit()
}
