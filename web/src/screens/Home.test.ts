import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { useAuthStore } from '../stores/auth'
import { useConflictsStore } from '../stores/conflicts'
import { deferred, installShell, rejectWith } from '../testing/fake-shell'
import { session } from '../testing/records'
import Home from './Home.vue'

beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

function bannerOf(wrapper: ReturnType<typeof mount>) {
  return wrapper.find('div.bg-coral\\/10')
}

describe('Home screen', () => {
  it('greets the user, shows the e-mail and offers three buttons', async () => {
    installShell({ pending_conflicts: { total: 0, conflicts: [] } })
    useAuthStore().session = session
    const wrapper = mount(Home)
    await flushPromises()
    expect(wrapper.get('h1').text()).toBe('Hi, Ada')
    expect(wrapper.get('p').text()).toBe('ada@example.com')
    const buttons = wrapper.findAll('button')
    expect(buttons.map((b) => b.element.textContent)).toEqual(['Folders', ' Conflicts ', 'Sign out'])
    await buttons[0].trigger('click')
    await buttons[1].trigger('click')
    expect(wrapper.emitted('nav')).toEqual([['folders'], ['conflicts']])
  })

  it.each([
    [{ ...session, user_name: '' }],
    [{ ...session, user_name: null }],
    [null],
  ])('titles %j as "Hi, "', (s) => {
    installShell({ pending_conflicts: { total: 0, conflicts: [] } })
    useAuthStore().session = s as typeof session
    const wrapper = mount(Home)
    expect(wrapper.get('h1').element.textContent).toBe('Hi, ')
  })

  it.each([
    [0, null],
    [-1, null],
    [1, '1 pending conflict. '],
    [2, '2 pending conflicts. '],
    [3, '3 pending conflicts. '],
  ])('with a total of %d shows the banner %j', async (total, text) => {
    installShell({ pending_conflicts: { total, conflicts: [] } })
    const wrapper = mount(Home)
    await flushPromises()
    const banner = bannerOf(wrapper)
    if (text === null) {
      expect(banner.exists()).toBe(false)
    } else {
      expect(banner.element.textContent).toBe(text)
      expect(banner.attributes('class')).toBe('bg-coral/10 border border-coral/30 rounded p-3')
    }
  })

  it('shows the earlier count until the refresh of a new visit answers', async () => {
    const answer = deferred<unknown>()
    installShell({ pending_conflicts: () => answer.promise })
    useConflictsStore().total = 2
    const wrapper = mount(Home)
    expect(bannerOf(wrapper).text()).toBe('2 pending conflicts.')
    answer.resolve({ total: 1, conflicts: [] })
    await flushPromises()
    expect(bannerOf(wrapper).text()).toBe('1 pending conflict.')
  })

  it('shows nothing for a failed refresh', async () => {
    installShell({ pending_conflicts: rejectWith({ kind: 'network', message: 'network error: x' }) })
    const wrapper = mount(Home)
    await flushPromises()
    expect(bannerOf(wrapper).exists()).toBe(false)
    expect(wrapper.text()).not.toContain('network error')
  })

  it('stays signed in when sign_out is refused', async () => {
    const failure = { kind: 'io', message: 'I/O error: busy' }
    installShell({ pending_conflicts: { total: 0, conflicts: [] }, sign_out: rejectWith(failure) })
    useAuthStore().session = session
    const errorHandler = vi.fn()
    const wrapper = mount(Home, { global: { config: { errorHandler } } })
    await wrapper.findAll('button')[2].trigger('click')
    await flushPromises()
    expect(errorHandler).toHaveBeenCalledWith(failure, expect.anything(), expect.anything())
    expect(useAuthStore().session).toEqual(session)
    expect(wrapper.text()).not.toContain('I/O error')
  })
})
