import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import App from './App.vue'
import ConflictDetail from './screens/ConflictDetail.vue'
import ConflictsList from './screens/ConflictsList.vue'
import Folders from './screens/Folders.vue'
import Home from './screens/Home.vue'
import Pair from './screens/Pair.vue'
import Sync from './screens/Sync.vue'
import { deferred, installShell, rejectWith } from './testing/fake-shell'
import type { Answer } from './testing/fake-shell'
import { folder, session, title } from './testing/records'

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

let wrappers: Array<ReturnType<typeof mount>> = []
afterEach(() => {
  wrappers.forEach((w) => w.unmount())
  wrappers = []
})

function shellWith(answers: Record<string, Answer>) {
  return installShell({
    current_session: session,
    current_base_url: 'http://127.0.0.1:8000',
    pending_conflicts: { total: 0, conflicts: [] },
    list_folders: [folder(7)],
    list_titles: [title('0100')],
    ...answers,
  })
}

async function mountApp() {
  const wrapper = mount(App, { global: { plugins: [createPinia()] }, attachTo: document.body })
  wrappers.push(wrapper)
  await flushPromises()
  return wrapper
}

describe('App boot', () => {
  it('shows Loading… until the session check answers, then home without the pairing screen', async () => {
    const answer = deferred<unknown>()
    shellWith({ current_session: () => answer.promise })
    const wrapper = await mountApp()
    expect(wrapper.get('section').attributes('class')).toBe(
      'min-h-screen flex items-center justify-center text-ink/60',
    )
    expect(wrapper.get('p').text()).toBe('Loading…')
    answer.resolve(session)
    await flushPromises()
    expect(wrapper.findComponent(Home).exists()).toBe(true)
    expect(wrapper.findComponent(Pair).exists()).toBe(false)
  })

  it.each([
    ['no session', null],
    ['a failed check', rejectWith({ kind: 'internal', message: 'internal: x' })],
  ])('shows the pairing screen after %s', async (_name, answer) => {
    shellWith({ current_session: answer })
    const wrapper = await mountApp()
    expect(wrapper.findComponent(Pair).exists()).toBe(true)
    expect(wrapper.text()).not.toContain('Loading…')
  })

  it('warns once when the session check fails', async () => {
    const failure = { kind: 'internal', message: 'internal: x' }
    shellWith({ current_session: rejectWith(failure) })
    await mountApp()
    expect(console.warn).toHaveBeenCalledExactlyOnceWith('current_session failed:', failure)
  })
})

describe('App navigation', () => {
  it('passes a folder row id to the sync screen', async () => {
    shellWith({})
    const wrapper = await mountApp()
    wrapper.findComponent(Home).vm.$emit('nav', 'folders')
    await flushPromises()
    wrapper.findComponent(Folders).vm.$emit('nav', 'sync', 7)
    await flushPromises()
    expect(wrapper.findComponent(Sync).props('folderId')).toBe(7)
  })

  it('passes slot id 0 on, and drops both for an empty branch name', async () => {
    shellWith({})
    const wrapper = await mountApp()
    wrapper.findComponent(Home).vm.$emit('nav', 'conflicts')
    await flushPromises()
    wrapper.findComponent(ConflictsList).vm.$emit('nav', 'conflict_detail', 0, 'b')
    await flushPromises()
    expect(wrapper.findComponent(ConflictDetail).props()).toEqual({ slotId: 0, branchName: 'b' })

    wrapper.findComponent(ConflictDetail).vm.$emit('nav', 'conflicts')
    await flushPromises()
    wrapper.findComponent(ConflictsList).vm.$emit('nav', 'conflict_detail', 4, '')
    await flushPromises()
    expect(wrapper.findComponent(ConflictDetail).props()).toEqual({ slotId: undefined, branchName: undefined })
    expect(wrapper.text()).toContain('Conflict not found.')
  })

  it('ignores a screen name outside the five', async () => {
    shellWith({})
    const wrapper = await mountApp()
    wrapper.findComponent(Home).vm.$emit('nav', 'settings')
    await flushPromises()
    expect(wrapper.findComponent(Home).exists()).toBe(true)
  })

  it('after an invalidation on the sync screen of folder 7, pairing again shows that screen anew', async () => {
    const shell = shellWith({
      sync_title: rejectWith({ kind: 'unauthorized', message: 'unauthorized' }),
      sign_out: null,
      set_base_url: null,
      pair_device: session,
    })
    const wrapper = await mountApp()
    wrapper.findComponent(Home).vm.$emit('nav', 'folders')
    await flushPromises()
    wrapper.findComponent(Folders).vm.$emit('nav', 'sync', 7)
    await flushPromises()
    await wrapper.findAll('button').find((b) => b.text() === 'Sync')!.trigger('click')
    await flushPromises()
    expect(wrapper.findComponent(Sync).exists()).toBe(false)
    expect(wrapper.findComponent(Pair).exists()).toBe(true)

    const loadsBefore = shell.callsOf('list_titles').length
    await wrapper.get('input[maxlength="6"]').setValue('123456')
    await wrapper.findAll('button').find((b) => b.text() === 'Pair device')!.trigger('click')
    await flushPromises()
    expect(wrapper.findComponent(Sync).props('folderId')).toBe(7)
    expect(shell.callsOf('list_titles').length).toBe(loadsBefore + 1)
  })

  it('signing out and pairing again shows the home screen', async () => {
    shellWith({ sign_out: null, set_base_url: null, pair_device: session })
    const wrapper = await mountApp()
    await wrapper.findAll('button').find((b) => b.text() === 'Sign out')!.trigger('click')
    await flushPromises()
    expect(wrapper.findComponent(Pair).exists()).toBe(true)
    await wrapper.get('input[maxlength="6"]').setValue('654321')
    await wrapper.findAll('button').find((b) => b.text() === 'Pair device')!.trigger('click')
    await flushPromises()
    expect(wrapper.findComponent(Home).exists()).toBe(true)
  })
})
