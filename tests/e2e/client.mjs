// Opens the real client through WebKitWebDriver and reaches the page's bridge to the shell.
import { writeFile } from 'node:fs/promises'
import { Capabilities, WebDriver } from 'selenium-webdriver'
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js'

// A client that never enables automation makes session creation wait forever.
function withDeadline(promise, ms, what) {
  let timer
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms)
  })
  return Promise.race([promise, late]).finally(() => clearTimeout(timer))
}

export async function openClient(driverUrl, binary) {
  const capabilities = new Capabilities()
  capabilities.set('webkitgtk:browserOptions', { binary, args: ['--automation'] })
  const driver = await withDeadline(
    WebDriver.createSession(new Executor(new HttpClient(driverUrl)), capabilities),
    30000,
    'creating the WebDriver session',
  )
  await driver.manage().setTimeouts({ script: 15000, implicit: 0 })
  // A new session answers before the page has run; wait for the shell's entry point only.
  await driver.wait(
    () => driver.executeScript('return typeof window.__VORN_IPC__?.invoke === "function"'),
    20000,
    'window.__VORN_IPC__ never appeared',
  )
  return driver
}

// Resolves to {ok: true, value} or {ok: false, error}, as the page's invoke settled.
export function invoke(driver, cmd, args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__VORN_IPC__.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value }),
       (error) => done({ ok: false, error }))`,
    cmd,
    args,
  )
}

// The screenshot is the last frame painted, which can trail the page by a frame or two.
export async function screenshot(driver, path) {
  await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)))`,
  )
  await writeFile(path, Buffer.from(await driver.takeScreenshot(), 'base64'))
}
