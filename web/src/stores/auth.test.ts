import { flushPromises } from '@vue/test-utils'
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

describe('auth store order of pairing and signing out', () => {
  const failure = { kind: 'io', message: 'I/O error: busy' }

  it.each([
    ['an invalidation whose sign_out succeeds', 'invalidate', true],
    ['an invalidation whose sign_out fails', 'invalidate', false],
    ['a sign-out from the home screen', 'signOut', true],
  ])('a pairing waits for %s already under way', async (_name, how, succeeds) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const signedOut = deferred<null>()
    const shell = installShell({ sign_out: () => signedOut.promise, pair_device: session })
    const auth = useAuthStore()
    auth.session = session
    const signingOut = how === 'invalidate' ? auth.invalidateSession() : auth.signOut()
    const pairing = auth.pair('123456', 'PC')
    await flushPromises()
    expect(shell.commands()).toEqual(['sign_out'])
    if (succeeds) signedOut.resolve(null)
    else signedOut.reject(failure)
    await expect(pairing).resolves.toEqual(session)
    await signingOut
    expect(shell.commands()).toEqual(['sign_out', 'pair_device'])
    expect(auth.session).toEqual(session)
  })

  it.each([
    ['succeeds', true, ['pair_device']],
    ['fails', false, ['pair_device', 'sign_out']],
  ])('an invalidation while a pairing is under way signs out only if the pairing %s', async (_name, succeeds, sent) => {
    const answer = deferred<unknown>()
    const shell = installShell({ pair_device: () => answer.promise, sign_out: null })
    const auth = useAuthStore()
    const pairing = auth.pair('123456', 'PC').catch(() => null)
    await flushPromises()
    auth.invalidateSession()
    await flushPromises()
    expect(shell.commands()).toEqual(['pair_device'])
    if (succeeds) answer.resolve(session)
    else answer.reject(failure)
    await pairing
    await flushPromises()
    expect(shell.commands()).toEqual(sent)
    expect(auth.session).toEqual(succeeds ? session : null)
  })
})
