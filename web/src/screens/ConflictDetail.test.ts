import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { Choice } from '../conflict-resolution'
import { useConflictsStore } from '../stores/conflicts'
import { deferred, installShell, rejectWith } from '../testing/fake-shell'
import { conflict } from '../testing/records'
import ConflictDetail from './ConflictDetail.vue'

beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
})

function mountDetail(props: { slotId?: unknown; branchName?: unknown } = { slotId: 4, branchName: 'b1' }) {
  useConflictsStore().list = [conflict(4, 'b1'), conflict(4, 'b2', false)]
  return mount(ConflictDetail, { props })
}

function button(wrapper: ReturnType<typeof mount>, text: string) {
  return wrapper.findAll('button').find((b) => b.text() === text)!
}

describe('ConflictDetail screen', () => {
  it('names the losing branch after the UTC date, whatever the local date', () => {
    const previousTz = process.env.TZ
    process.env.TZ = 'Pacific/Kiritimati'
    try {
      vi.useFakeTimers({ toFake: ['Date'] })
      vi.setSystemTime(new Date('2025-03-07T22:30:00Z'))
      expect(new Date().getDate()).toBe(8)
      installShell({})
      const wrapper = mountDetail()
      expect((wrapper.get('input[type="text"]').element as HTMLInputElement).value).toBe('Other device 2025-03-07')
    } finally {
      process.env.TZ = previousTz
    }
  })

  it('shows both cards with their snapshot lines, head selected first', () => {
    installShell({})
    const wrapper = mountDetail()
    const cards = wrapper.findAll('label.cursor-pointer')
    expect(cards.map((c) => c.get('.font-bold').text())).toEqual(['Keep current (HEAD)', 'Keep branch tip'])
    expect(cards.map((c) => c.get('.text-ink\\/60').element.textContent)).toEqual(['#aaaa · ', '#bbbb · Deck'])
    expect(cards[0].classes()).toEqual(expect.arrayContaining(['border-coral-deep', 'bg-coral/10']))
    expect(cards[1].classes()).toContain('border-ink/20')
  })

  it('shows only "#" and "·" for a conflict without head', () => {
    installShell({})
    const wrapper = mountDetail({ slotId: 4, branchName: 'b2' })
    expect(wrapper.findAll('label.cursor-pointer')[0].get('.text-ink\\/60').text()).toBe('# ·')
  })

  it('moves the selection to a card clicked on its text', async () => {
    installShell({})
    useConflictsStore().list = [conflict(4, 'b1')]
    const wrapper = mount(ConflictDetail, { props: { slotId: 4, branchName: 'b1' }, attachTo: document.body })
    const cards = wrapper.findAll('label.cursor-pointer')
    ;(cards[1].get('.font-bold').element as HTMLElement).click()
    await flushPromises()
    expect(cards[1].classes()).toContain('border-coral-deep')
    expect(cards[0].classes()).toContain('border-ink/20')
    wrapper.unmount()
  })

  it.each<[string, Choice, number]>([
    ['b1', 'head', 10],
    ['b1', 'branch', 20],
    ['b2', 'head', 20],
    ['b2', 'branch', 20],
  ])('for %s with %s sends winner %d and its own branch as the loser', async (branch, choice, winner) => {
    const shell = installShell({ resolve_conflict: { slot_id: 4, head_version_id: winner }, pending_conflicts: { total: 0, conflicts: [] } })
    const wrapper = mountDetail({ slotId: 4, branchName: branch })
    await wrapper.get(`input[value="${choice}"]`).setValue(true)
    await wrapper.get('input[type="text"]').setValue('  ')
    await button(wrapper, 'Resolve').trigger('click')
    await flushPromises()
    expect(shell.callsOf('resolve_conflict')).toEqual([
      { slotId: 4, body: { winner_version_id: winner, losing_branch_name: branch, rename_losing_branch_to: '  ' } },
    ])
    expect(wrapper.emitted('nav')).toEqual([['conflicts']])
  })

  it('returns to the list only after the store has been refreshed', async () => {
    const refreshed = deferred<unknown>()
    installShell({ resolve_conflict: { slot_id: 4, head_version_id: 10 }, pending_conflicts: () => refreshed.promise })
    const wrapper = mountDetail()
    await button(wrapper, 'Resolve').trigger('click')
    await flushPromises()
    expect(button(wrapper, 'Resolving…').attributes('disabled')).toBeDefined()
    expect(wrapper.emitted('nav')).toBeUndefined()
    refreshed.resolve({ total: 0, conflicts: [] })
    await flushPromises()
    expect(wrapper.emitted('nav')).toEqual([['conflicts']])
  })

  it('shows a failed resolution and clears it when the retry begins', async () => {
    const failure = { kind: 'api', message: 'API error (409): stale head' }
    const shell = installShell({ resolve_conflict: rejectWith(failure) })
    const wrapper = mountDetail()
    await button(wrapper, 'Resolve').trigger('click')
    await flushPromises()
    expect(console.error).toHaveBeenCalledExactlyOnceWith('resolve_conflict failed:', failure)
    expect(wrapper.get('p.text-red-700').text()).toBe('API error (409): stale head')
    expect(button(wrapper, 'Resolve').attributes('disabled')).toBeUndefined()
    expect(wrapper.emitted('nav')).toBeUndefined()

    shell.answers.resolve_conflict = () => new Promise(() => {})
    await button(wrapper, 'Resolve').trigger('click')
    expect(wrapper.find('p.text-red-700').exists()).toBe(false)
    expect(shell.callsOf('resolve_conflict')).toHaveLength(2)
  })

  it('Cancel leaves at once, also while resolving', async () => {
    installShell({ resolve_conflict: () => new Promise(() => {}) })
    const wrapper = mountDetail()
    await button(wrapper, 'Resolve').trigger('click')
    await button(wrapper, 'Cancel').trigger('click')
    expect(wrapper.emitted('nav')).toEqual([['conflicts']])
  })

  it.each([
    [4, ''],
    [undefined, undefined],
    ['4', 'b1'],
  ])('finds no conflict for slot %j and branch %j', async (slotId, branchName) => {
    installShell({})
    const wrapper = mountDetail({ slotId, branchName })
    expect(wrapper.get('h1').text()).toBe('Resolve conflict')
    expect(wrapper.get('p').text()).toBe('Conflict not found.')
    expect(wrapper.find('input').exists()).toBe(false)
    await button(wrapper, 'Back').trigger('click')
    expect(wrapper.emitted('nav')).toEqual([['conflicts']])
  })

  it('gives way to "Conflict not found." when its conflict leaves the list', async () => {
    installShell({})
    const wrapper = mountDetail()
    useConflictsStore().list = []
    await flushPromises()
    expect(wrapper.get('p').text()).toBe('Conflict not found.')
  })
})
