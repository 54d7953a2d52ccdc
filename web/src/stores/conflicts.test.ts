import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { deferred, installShell, rejectWith } from '../testing/fake-shell'
import { conflict } from '../testing/records'
import { useConflictsStore } from './conflicts'

beforeEach(() => {
  setActivePinia(createPinia())
})

describe('conflicts store', () => {
  it('refresh keeps the answered list and total as given', async () => {
    const conflicts = [conflict(1, 'a'), conflict(1, 'b'), conflict(2, 'a')]
    installShell({ pending_conflicts: { total: 5, conflicts } })
    const store = useConflictsStore()
    await store.refresh()
    expect(store.list).toEqual(conflicts)
    expect(store.total).toBe(5)
    expect(store.loading).toBe(false)
    expect(store.error).toBeNull()
  })

  it('a failed refresh keeps the previous list and total and logs', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const shell = installShell({ pending_conflicts: { total: 1, conflicts: [conflict(1, 'a')] } })
    const store = useConflictsStore()
    await store.refresh()
    const failure = { kind: 'unauthorized', message: 'unauthorized' }
    shell.answers.pending_conflicts = rejectWith(failure)
    await store.refresh()
    expect(error).toHaveBeenCalledExactlyOnceWith('pending_conflicts failed:', failure)
    expect(store.error).toBe('unauthorized')
    expect(store.total).toBe(1)
    expect(store.list).toHaveLength(1)
    expect(store.loading).toBe(false)
  })

  it('resolve sends the body unchanged and refreshes before it settles', async () => {
    const refreshed = deferred<unknown>()
    const shell = installShell({
      resolve_conflict: { slot_id: 4, head_version_id: 20 },
      pending_conflicts: () => refreshed.promise,
    })
    const store = useConflictsStore()
    let settled = false
    const resolving = store.resolve(4, 20, 'b', '').then(() => (settled = true))
    await vi.waitFor(() => expect(shell.commands()).toEqual(['resolve_conflict', 'pending_conflicts']))
    const [args] = shell.callsOf('resolve_conflict')
    expect(args).toStrictEqual({
      slotId: 4,
      body: { winner_version_id: 20, losing_branch_name: 'b', rename_losing_branch_to: '' },
    })
    expect(Object.keys(args.body as object)).toEqual([
      'winner_version_id',
      'losing_branch_name',
      'rename_losing_branch_to',
    ])
    expect(settled).toBe(false)
    refreshed.resolve({ total: 0, conflicts: [] })
    await resolving
    expect(store.total).toBe(0)
  })

  it('resolve rejects without a refresh when the back end refuses, and resolves when only the refresh fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const failure = { kind: 'api', message: 'API error (409): stale' }
    const shell = installShell({ resolve_conflict: rejectWith(failure) })
    const store = useConflictsStore()
    await expect(store.resolve(1, 2, 'b', 'n')).rejects.toBe(failure)
    expect(shell.commands()).toEqual(['resolve_conflict'])

    shell.answers.resolve_conflict = { slot_id: 1, head_version_id: 2 }
    shell.answers.pending_conflicts = rejectWith({ kind: 'network', message: 'network error: down' })
    await expect(store.resolve(1, 2, 'b', 'n')).resolves.toBeUndefined()
    expect(store.error).toBe('network error: down')
  })
})
