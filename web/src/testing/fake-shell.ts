import { vi } from 'vitest'
import type { CommandArgs } from '../bridge'

// An answer per command: a value, or a function of the arguments that returns
// the answer (or a promise of it) or throws the rejection value.
export type Answer = unknown | ((args: CommandArgs) => unknown)

export function installShell(answers: Record<string, Answer> = {}) {
  const invoke = vi.fn(async (cmd: string, args: CommandArgs, _options?: unknown) => {
    if (!Object.hasOwn(answers, cmd)) throw `Command ${cmd} not found`
    const answer = answers[cmd]
    return typeof answer === 'function' ? answer(args) : answer
  })
  window.__VORN_IPC__ = { invoke }
  return {
    invoke,
    answers,
    commands: () => invoke.mock.calls.map(([cmd]) => cmd),
    callsOf: (cmd: string) =>
      invoke.mock.calls.filter(([name]) => name === cmd).map(([, args]) => args),
  }
}

export function deferred<T>() {
  let resolve!: (value: T) => void
  let reject!: (reason: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

export function rejectWith(value: unknown) {
  return () => {
    throw value
  }
}
