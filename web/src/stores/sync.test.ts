import { flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { CommandArgs } from '../bridge'
import type { RyujinxTitle, SyncOutcome, TrackedFolder } from '../records'
import { deferred, installShell, rejectWith } from '../testing/fake-shell'
import { folder, session, title } from '../testing/records'
import { useAuthStore } from './auth'
import { useSyncStore } from './sync'

const unauthorized = { kind: 'unauthorized', message: 'unauthorized' }
const f1 = folder(1)
const f2 = folder(2)
const titlesOf: Record<string, RyujinxTitle[]> = {
  [f1.path]: [title('A1'), title('A2'), title('A3')],
  [f2.path]: [title('B1'), title('B2')],
}

function upToDate(args: CommandArgs): SyncOutcome {
  return { kind: 'up_to_date', display_name: (args.title as RyujinxTitle).title_id }
}

beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

async function loaded(target: TrackedFolder = f1) {
  const store = useSyncStore()
  await store.loadTitles(target)
  return store
}

describe('sync store loadTitles', () => {
  it('makes one idle row per answered title, in order, without a result', async () => {
    const shell = installShell({ list_titles: (args: CommandArgs) => titlesOf[args.path as string] })
    const store = await loaded()
    expect(shell.callsOf('list_titles')).toEqual([{ path: f1.path, platform: 'ryujinx' }])
    expect(store.rows.map((row) => row.title.title_id)).toEqual(['A1', 'A2', 'A3'])
    expect(store.rows.every((row) => row.status === 'idle' && !('result' in row))).toBe(true)
    expect(store.loadingList).toBe(false)
  })

  it('keeps the previous rows while loading, empties them on failure and clears the error on the next load', async () => {
    const answer = deferred<RyujinxTitle[]>()
    const shell = installShell({ list_titles: (args: CommandArgs) => titlesOf[args.path as string] })
    const store = await loaded()
    const failure = { kind: 'bad_input', message: 'bad input: unknown platform for scan: x' }
    shell.answers.list_titles = () => answer.promise
    const loading = store.loadTitles(f1)
    expect(store.loadingList).toBe(true)
    expect(store.rows).toHaveLength(3)
    answer.reject(failure)
    await loading
    expect(console.error).toHaveBeenCalledWith('list_titles failed:', failure)
    expect(store.rows).toEqual([])
    expect(store.error).toBe('bad input: unknown platform for scan: x')
    shell.answers.list_titles = () => new Promise(() => {})
    void store.loadTitles(f1)
    expect(store.error).toBeNull()
  })

  it.each([
    ['older answers last', [1, 0]],
    ['older answers first', [0, 1]],
  ])('a superseded load never replaces the rows of a newer one (%s)', async (_name, order) => {
    const answers = [deferred<RyujinxTitle[]>(), deferred<RyujinxTitle[]>()]
    let next = 0
    installShell({ list_titles: () => answers[next++].promise })
    const store = useSyncStore()
    const loads = [store.loadTitles(f1), store.loadTitles(f2)]
    for (const i of order) {
      answers[i].resolve(i === 0 ? titlesOf[f1.path] : titlesOf[f2.path])
      await loads[i]
    }
    expect(store.rows.map((row) => row.title.title_id)).toEqual(['B1', 'B2'])
    expect(store.loadingList).toBe(false)
  })

  it('a superseded load that fails neither empties the rows nor sets the error', async () => {
    const answers = [deferred<RyujinxTitle[]>(), deferred<RyujinxTitle[]>()]
    let next = 0
    installShell({ list_titles: () => answers[next++].promise })
    const store = useSyncStore()
    const loads = [store.loadTitles(f1), store.loadTitles(f2)]
    answers[1].resolve(titlesOf[f2.path])
    await loads[1]
    answers[0].reject({ kind: 'io', message: 'I/O error: gone' })
    await loads[0]
    expect(store.rows).toHaveLength(2)
    expect(store.error).toBeNull()
  })
})

describe('sync store syncOne', () => {
  it.each([[3], [-1], [0.5]])('sends nothing for the index %d', async (index) => {
    const shell = installShell({ list_titles: titlesOf[f1.path], sync_title: upToDate })
    const store = await loaded()
    await store.syncOne(f1, index)
    expect(shell.commands()).toEqual(['list_titles'])
  })

  it('shows syncing while the command runs and keeps the earlier result until the answer', async () => {
    const shell = installShell({ list_titles: titlesOf[f1.path], sync_title: upToDate })
    const store = await loaded()
    await store.syncOne(f1, 1)
    expect(shell.callsOf('sync_title')).toEqual([{ folderId: 1, title: titlesOf[f1.path][1] }])
    expect(store.rows[1]).toMatchObject({ status: 'result', result: { kind: 'up_to_date' } })

    const answer = deferred<SyncOutcome>()
    shell.answers.sync_title = () => answer.promise
    const running = store.syncOne(f1, 1)
    expect(store.rows[1]).toMatchObject({ status: 'syncing', result: { kind: 'up_to_date' } })
    answer.resolve({ kind: 'committed', display_name: 'A2', slot_name: 'Main', version_id: 4 })
    await running
    expect(store.rows[1]).toMatchObject({ status: 'result', result: { kind: 'committed', version_id: 4 } })
  })

  it.each([
    ['a name', 'Zelda', 'Zelda'],
    ['no name', null, '0100ABC'],
    ['an empty name', '', ''],
  ])('builds a failure outcome for a title with %s', async (_name, humanName, displayName) => {
    const failure = { kind: 'bad_input', message: 'bad input: no folder 1' }
    installShell({
      list_titles: [title('0100ABC', { human_name: humanName })],
      sync_title: rejectWith(failure),
    })
    const store = await loaded()
    await store.syncOne(f1, 0)
    expect(console.error).toHaveBeenCalledExactlyOnceWith('sync_title failed:', failure)
    expect(store.rows[0].status).toBe('result')
    expect(store.rows[0].result).toStrictEqual({
      kind: 'failed',
      display_name: displayName,
      message: 'bad input: no folder 1',
    })
  })

  it('an unauthorized answer drops the session, returns the row to idle and keeps its result', async () => {
    const shell = installShell({ list_titles: titlesOf[f1.path], sync_title: upToDate, sign_out: null })
    const auth = useAuthStore()
    auth.session = session
    const store = await loaded()
    await store.syncOne(f1, 0)
    shell.answers.sync_title = rejectWith(unauthorized)
    await store.syncOne(f1, 0)
    expect(console.error).toHaveBeenCalledExactlyOnceWith('sync_title failed:', unauthorized)
    expect(auth.session).toBeNull()
    expect(shell.commands()).toContain('sign_out')
    expect(store.rows[0]).toMatchObject({ status: 'idle', result: { kind: 'up_to_date' } })
  })

  it('syncWithSlot sends the slot unchanged and names its own command on failure', async () => {
    const slot = { id: 9, name: 'Second', head_version_id: 3, head_content_sha256: 'ab', head_source_filename: null, extra: 1 }
    const failure = { kind: 'db', message: 'db error: x' }
    const shell = installShell({ list_titles: titlesOf[f1.path], sync_title_with_slot: rejectWith(failure) })
    const store = await loaded()
    await store.syncWithSlot(f1, 2, slot)
    expect(shell.callsOf('sync_title_with_slot')).toEqual([{ folderId: 1, title: titlesOf[f1.path][2], slot }])
    expect(shell.callsOf('sync_title_with_slot')[0].slot).toBe(slot)
    expect(console.error).toHaveBeenCalledWith('sync_title_with_slot failed:', failure)
    expect(store.rows[2].result?.kind).toBe('failed')
  })
})

describe('sync store syncAll', () => {
  it('sends nothing for an empty folder', async () => {
    const shell = installShell({ list_titles: [], sync_title: upToDate })
    const store = await loaded()
    await store.syncAll(f1)
    expect(shell.commands()).toEqual(['list_titles'])
  })

  it('syncs one row at a time and goes on after a failure', async () => {
    const pending: Array<ReturnType<typeof deferred<SyncOutcome>>> = []
    const shell = installShell({
      list_titles: titlesOf[f1.path],
      sync_title: () => {
        pending.push(deferred<SyncOutcome>())
        return pending[pending.length - 1].promise
      },
    })
    const store = await loaded()
    const all = store.syncAll(f1)
    await vi.waitFor(() => expect(pending).toHaveLength(1))
    pending[0].resolve({ kind: 'pulled', display_name: 'A1', slot_name: 'Main', version_id: 2 })
    await vi.waitFor(() => expect(pending).toHaveLength(2))
    pending[1].reject({ kind: 'internal', message: 'internal: boom' })
    await vi.waitFor(() => expect(pending).toHaveLength(3))
    pending[2].resolve({ kind: 'unmatched', display_name: 'A3' })
    await all
    expect(shell.callsOf('sync_title').map((args: CommandArgs) => (args.title as RyujinxTitle).title_id)).toEqual(['A1', 'A2', 'A3'])
    expect(store.rows.map((row) => row.result?.kind)).toEqual(['pulled', 'failed', 'unmatched'])
  })

  it('goes on after an unauthorized answer, dropping the session each time', async () => {
    const shell = installShell({
      list_titles: titlesOf[f1.path],
      sync_title: rejectWith(unauthorized),
      sign_out: null,
    })
    useAuthStore().session = session
    const store = await loaded()
    await store.syncAll(f1)
    expect(shell.commands()).toEqual([
      'list_titles',
      'sync_title',
      'sign_out',
      'sync_title',
      'sign_out',
      'sync_title',
      'sign_out',
    ])
    expect(store.rows.every((row) => row.status === 'idle')).toBe(true)
  })
})

describe('sync store across a new pairing', () => {
  // The token is revoked while "Sync all" runs; the user pairs again before the answer to a
  // command sent under the old session comes back "unauthorized".
  it('an unauthorized answer to a command sent before the new pairing leaves the new session', async () => {
    const newSession = { ...session, device_id: 4, token: 'new-token' }
    const signedOut = deferred<null>()
    const secondAnswer = deferred<SyncOutcome>()
    let syncs = 0
    const shell = installShell({
      list_titles: titlesOf[f1.path],
      sync_title: (args: CommandArgs) => {
        syncs++
        if (syncs === 1) throw unauthorized
        return syncs === 2 ? secondAnswer.promise : upToDate(args)
      },
      sign_out: () => signedOut.promise,
      pair_device: newSession,
    })
    const auth = useAuthStore()
    auth.session = session
    const store = await loaded()
    const all = store.syncAll(f1)
    await vi.waitFor(() => expect(syncs).toBe(2))
    expect(auth.session).toBeNull()

    const pairing = auth.pair('654321', 'PC')
    await flushPromises()
    expect(shell.commands()).not.toContain('pair_device')
    signedOut.resolve(null)
    await pairing
    secondAnswer.reject(unauthorized)
    await all

    expect(auth.session).toEqual(newSession)
    expect(shell.commands()).toEqual([
      'list_titles',
      'sync_title',
      'sign_out',
      'sync_title',
      'pair_device',
      'sync_title',
    ])
    expect(store.rows.map((row) => row.status)).toEqual(['idle', 'idle', 'result'])
  })
})

describe('a title only syncs with the folder it was listed from', () => {
  function listedPairs(shell: ReturnType<typeof installShell>) {
    return [...shell.callsOf('sync_title'), ...shell.callsOf('sync_title_with_slot')].map((args: CommandArgs) => [
      args.folderId,
      (args.title as RyujinxTitle).title_id,
    ])
  }
  function allListedFromTheirFolder(pairs: unknown[][]) {
    return pairs.every(([id, titleId]) =>
      titlesOf[folder(id as number).path].some((t) => t.title_id === titleId),
    )
  }

  it('rows of another folder are not sent while the new folder loads', async () => {
    const second = deferred<RyujinxTitle[]>()
    const shell = installShell({ list_titles: titlesOf[f1.path], sync_title: upToDate, sync_title_with_slot: upToDate })
    const store = await loaded(f1)
    shell.answers.list_titles = () => second.promise
    const loading = store.loadTitles(f2)
    await store.syncOne(f2, 0)
    await store.syncAll(f2)
    await store.syncWithSlot(f2, 1, { id: 1, name: 'Main', head_version_id: null, head_content_sha256: null, head_source_filename: null })
    expect(listedPairs(shell)).toEqual([])
    second.resolve(titlesOf[f2.path])
    await loading
    await store.syncAll(f2)
    expect(listedPairs(shell)).toEqual([[2, 'B1'], [2, 'B2']])
  })

  it('a running syncAll does not carry its folder onto the rows of a newer load', async () => {
    const pending: Array<ReturnType<typeof deferred<SyncOutcome>>> = []
    const shell = installShell({
      list_titles: (args: CommandArgs) => titlesOf[args.path as string],
      sync_title: () => {
        pending.push(deferred<SyncOutcome>())
        return pending[pending.length - 1].promise
      },
    })
    const store = await loaded(f1)
    const all = store.syncAll(f1)
    await vi.waitFor(() => expect(pending).toHaveLength(1))
    await store.loadTitles(f2)
    pending[0].resolve({ kind: 'up_to_date', display_name: 'A1' })
    await all
    const pairs = listedPairs(shell)
    expect(pairs).toEqual([[1, 'A1']])
    expect(allListedFromTheirFolder(pairs)).toBe(true)
  })

  it('a folder id reused by another path does not adopt the old rows', async () => {
    const shell = installShell({ list_titles: titlesOf[f1.path], sync_title: upToDate })
    const store = await loaded(f1)
    await store.syncOne({ ...f1, path: '/elsewhere' }, 0)
    expect(shell.callsOf('sync_title')).toEqual([])
  })
})
