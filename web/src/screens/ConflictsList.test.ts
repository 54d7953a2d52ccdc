import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { installShell, rejectWith } from '../testing/fake-shell'
import { conflict } from '../testing/records'
import ConflictsList from './ConflictsList.vue'

beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('ConflictsList screen', () => {
  it('lists each conflict as one button that opens its own detail', async () => {
    const one = { ...conflict(0, 'left'), version_count: 1 }
    installShell({ pending_conflicts: { total: 5, conflicts: [one, conflict(0, 'right')] } })
    const wrapper = mount(ConflictsList)
    await flushPromises()
    expect(wrapper.get('h1').text()).toBe('Conflicts')
    const rows = wrapper.findAll('li button')
    expect(rows).toHaveLength(2)
    expect(rows[0].findAll('span').map((s) => s.text())).toEqual(['Game 0', 'branch left · 1 versions'])
    await rows[0].trigger('click')
    await rows[1].trigger('click')
    expect(wrapper.emitted('nav')).toEqual([
      ['conflict_detail', 0, 'left'],
      ['conflict_detail', 0, 'right'],
    ])
  })

  it('shows only the empty row before any answer and after an empty or failed one', async () => {
    const shell = installShell({ pending_conflicts: () => new Promise(() => {}) })
    const wrapper = mount(ConflictsList)
    expect(wrapper.findAll('li').map((li) => li.element.textContent)).toEqual(['No pending conflicts.'])
    shell.answers.pending_conflicts = rejectWith({ kind: 'network', message: 'network error: x' })
    const again = mount(ConflictsList)
    await flushPromises()
    expect(again.findAll('li').map((li) => li.text())).toEqual(['No pending conflicts.'])
  })

  it('goes back home', async () => {
    installShell({ pending_conflicts: { total: 0, conflicts: [] } })
    const wrapper = mount(ConflictsList)
    await wrapper.get('button').trigger('click')
    expect(wrapper.emitted('nav')).toEqual([['home']])
  })
})
