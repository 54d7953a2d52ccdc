import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { deferred, installShell, rejectWith } from '../testing/fake-shell'
import { session } from '../testing/records'
import { useAuthStore } from './auth'

beforeEach(() => {
  setActivePinia(createPinia())
})

describe('auth store boot', () => {
  it.each([
    ['a session', session, true],
    ['null', null, false],
  ])('keeps %s as the session and becomes ready', async (_name, answer, paired) => {
    installShell({ current_session: answer })
    const auth = useAuthStore()
    expect(auth.ready).toBe(false)
    await auth.boot()
    expect(auth.session).toEqual(answer)
    expect(auth.isPaired).toBe(paired)
    expect(auth.ready).toBe(true)
  })

  it('stores the session before it becomes ready', async () => {
    const answer = deferred<unknown>()
    installShell({ current_session: () => answer.promise })
    const auth = useAuthStore()
    const seen: Array<[boolean, boolean]> = []
    auth.$subscribe(() => seen.push([auth.ready, auth.isPaired]), { flush: 'sync' })
    const booting = auth.boot()
    answer.resolve(session)
    await booting
    expect(seen).toEqual([[false, true], [true, true]])
  })

  it('warns and stays unpaired when the session check fails', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const failure = { kind: 'internal', message: 'internal: x' }
    installShell({ current_session: rejectWith(failure) })
    const auth = useAuthStore()
    await auth.boot()
    expect(warn).toHaveBeenCalledExactlyOnceWith('current_session failed:', failure)
    expect(auth.session).toBeNull()
    expect(auth.ready).toBe(true)
  })
})

describe('auth store session changes', () => {
  it('pair passes code and label unchanged and keeps the answered session', async () => {
    const shell = installShell({ pair_device: session })
    const auth = useAuthStore()
    await expect(auth.pair(' 12 34 ', '')).resolves.toEqual(session)
    expect(shell.callsOf('pair_device')).toEqual([{ code: ' 12 34 ', label: '' }])
    expect(auth.isPaired).toBe(true)
  })

  it('a failed pairing rejects with the value and leaves the session alone', async () => {
    const failure = { kind: 'api', message: 'API error (404): unknown code' }
    installShell({ pair_device: rejectWith(failure) })
    const auth = useAuthStore()
    await expect(auth.pair('000000', 'L')).rejects.toBe(failure)
    expect(auth.session).toBeNull()
  })

  it('signOut clears the session only after the back end confirms', async () => {
    const answer = deferred<null>()
    installShell({ sign_out: () => answer.promise })
    const auth = useAuthStore()
    auth.session = session
    const signingOut = auth.signOut()
    expect(auth.isPaired).toBe(true)
    answer.resolve(null)
    await signingOut
    expect(auth.session).toBeNull()
  })

  it('a failed signOut rejects and keeps the session', async () => {
    const failure = { kind: 'io', message: 'I/O error: busy' }
    installShell({ sign_out: rejectWith(failure) })
    const auth = useAuthStore()
    auth.session = session
    await expect(auth.signOut()).rejects.toBe(failure)
    expect(auth.session).toEqual(session)
  })

  it('invalidateSession drops the session at once and only warns when sign_out fails', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const failure = { kind: 'io', message: 'I/O error: busy' }
    const shell = installShell({ sign_out: rejectWith(failure) })
    const auth = useAuthStore()
    auth.session = session
    expect(auth.invalidateSession()).toBeUndefined()
    expect(auth.session).toBeNull()
    expect(shell.commands()).toEqual(['sign_out'])
    await vi.waitFor(() =>
      expect(warn).toHaveBeenCalledExactlyOnceWith('sign_out (invalidate) failed:', failure),
    )
  })
})
