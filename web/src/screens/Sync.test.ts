import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { ComponentPublicInstance } from 'vue'
import StatusPill from '../components/StatusPill.vue'
import type { SlotRef, SyncOutcome } from '../records'
import { useFoldersStore } from '../stores/folders'
import { useSyncStore } from '../stores/sync'
import type { SyncRow } from '../stores/sync'
import { deferred, installShell } from '../testing/fake-shell'
import type { Answer } from '../testing/fake-shell'
import { folder, title } from '../testing/records'
import Sync from './Sync.vue'

const slots: SlotRef[] = [
  { id: 1, name: 'Main', head_version_id: 5, head_content_sha256: 'aa', head_source_filename: null },
  { id: 2, name: 'Backup', head_version_id: null, head_content_sha256: null, head_source_filename: null },
]

beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

// Each component render after mounting, named with the row it belongs to ("list" for none).
function countRenders(renders: string[]) {
  return {
    updated(this: ComponentPublicInstance) {
      let owner: ComponentPublicInstance | null = this
      while (owner !== null && !('row' in owner.$props)) owner = owner.$parent
      const row = owner === null ? 'list' : (owner.$props as { row: SyncRow }).row.title.title_id
      renders.push(`${this.$.type.__name} of ${row}`)
    },
  }
}

async function mountSync(answers: Record<string, Answer> = {}, folderId: unknown = 7, renders: string[] = []) {
  const shell = installShell({
    list_folders: [folder(7, { label: 'My saves' })],
    list_titles: [title('0100', { human_name: 'Zelda', total_bytes: 1_000_000 }), title('0200', { human_name: null, total_bytes: 256 })],
    ...answers,
  })
  const wrapper = mount(Sync, { props: { folderId }, global: { mixins: [countRenders(renders)] } })
  await flushPromises()
  return { shell, wrapper }
}

function pills(wrapper: ReturnType<typeof mount>) {
  return wrapper.findAllComponents(StatusPill).map((p) => [p.props('tone'), p.props('label')])
}

function button(wrapper: ReturnType<typeof mount>, text: string, nth = 0) {
  return wrapper.findAll('button').filter((b) => b.element.textContent === text)[nth]
}

describe('Sync screen', () => {
  it('reloads an empty folder list first, then lists the folder titles with names and sizes', async () => {
    const { shell, wrapper } = await mountSync()
    expect(shell.commands()).toEqual(['list_folders', 'list_titles'])
    expect(wrapper.get('h1').text()).toBe('My saves')
    const items = wrapper.findAll('li')
    expect(items.map((li) => li.get('.font-body').text())).toEqual(['Zelda', '0200'])
    expect(items.map((li) => li.get('.text-xs').text())).toEqual(['0100 · 976.6 KB', '0200 · 0.3 KB'])
    expect(pills(wrapper)).toEqual([
      ['idle', 'Ready'],
      ['idle', 'Ready'],
    ])
  })

  it('does not reload folders it already knows', async () => {
    useFoldersStore().folders = [folder(7)]
    const { shell } = await mountSync()
    expect(shell.commands()).toEqual(['list_titles'])
  })

  it('shows Syncing… in the tone of the previous outcome, then the answer and its display name', async () => {
    const answers: Array<ReturnType<typeof deferred<SyncOutcome>>> = []
    const { wrapper } = await mountSync({
      sync_title: () => {
        answers.push(deferred<SyncOutcome>())
        return answers[answers.length - 1].promise
      },
    })
    await button(wrapper, 'Sync').trigger('click')
    expect(pills(wrapper)[0]).toEqual(['idle', 'Syncing…'])
    answers[0].resolve({ kind: 'up_to_date', display_name: 'The Legend' })
    await flushPromises()
    expect(pills(wrapper)[0]).toEqual(['good', 'Up to date'])
    expect(wrapper.get('li .font-body').text()).toBe('The Legend')
    await button(wrapper, 'Sync').trigger('click')
    expect(pills(wrapper)[0]).toEqual(['good', 'Syncing…'])
  })

  it('offers the slots of a slot choice and syncs the row against the picked one', async () => {
    const slotAnswer = deferred<SyncOutcome>()
    const { shell, wrapper } = await mountSync({
      sync_title: { kind: 'need_slot_choice', display_name: 'Zelda', game_id: 3, game_title: 'Zelda', slots },
      sync_title_with_slot: () => slotAnswer.promise,
    })
    await button(wrapper, 'Sync').trigger('click')
    await flushPromises()
    expect(pills(wrapper)[0]).toEqual(['action', 'Pick slot'])
    const line = wrapper.get('li .mt-2')
    expect(line.get('span').text()).toBe('Pick a slot:')
    const slotButtons = line.findAll('button')
    expect(slotButtons.map((b) => b.text())).toEqual(['Main', 'Backup'])
    await slotButtons[1].trigger('click')
    expect(shell.callsOf('sync_title_with_slot')).toEqual([{ folderId: 7, title: useSyncStore().rows[0].title, slot: slots[1] }])
    expect(pills(wrapper)[0]).toEqual(['action', 'Syncing…'])
    expect(line.findAll('button').every((b) => b.attributes('disabled') !== undefined)).toBe(true)
    slotAnswer.resolve({ kind: 'committed', display_name: 'Zelda', slot_name: 'Backup', version_id: 8 })
    await flushPromises()
    expect(pills(wrapper)[0]).toEqual(['good', 'Committed v8'])
    expect(wrapper.find('li .mt-2').exists()).toBe(false)
  })

  it('Sync all runs over every row', async () => {
    const { shell, wrapper } = await mountSync({
      sync_title: { kind: 'failed', display_name: 'x', message: 'network error: a very long failure message' },
    })
    await button(wrapper, 'Sync all').trigger('click')
    await flushPromises()
    expect(shell.callsOf('sync_title')).toHaveLength(2)
    expect(pills(wrapper)).toEqual([
      ['bad', 'network error: a very long failure message'],
      ['bad', 'network error: a very long failure message'],
    ])
  })

  it('renders only the row that changes, never the whole list', async () => {
    const renders: string[] = []
    const answer = deferred<SyncOutcome>()
    const { wrapper } = await mountSync({ sync_title: () => answer.promise }, 7, renders)
    renders.length = 0
    await button(wrapper, 'Sync', 1).trigger('click')
    answer.resolve({ kind: 'committed', display_name: 'Second', slot_name: 'Main', version_id: 4 })
    await flushPromises()
    expect(pills(wrapper)).toEqual([
      ['idle', 'Ready'],
      ['good', 'Committed v4'],
    ])
    expect(new Set(renders)).toEqual(new Set(['SyncRowItem of 0200', 'StatusPill of 0200']))

    renders.length = 0
    await button(wrapper, 'Sync all').trigger('click')
    await flushPromises()
    expect(pills(wrapper)).toEqual([
      ['good', 'Committed v4'],
      ['good', 'Committed v4'],
    ])
    expect(renders.filter((r) => r.endsWith('of list'))).toEqual([])
  })

  it('without its folder shows "Sync", loads nothing and disables every sync button', async () => {
    useSyncStore().rows = [
      {
        title: title('0100'),
        status: 'result',
        result: { kind: 'need_slot_choice', display_name: 'G', game_id: 1, game_title: 'G', slots },
        listedFrom: { id: 3, path: '/x' },
      },
    ]
    const { shell, wrapper } = await mountSync({}, 99)
    expect(wrapper.get('h1').text()).toBe('Sync')
    expect(shell.commands()).toEqual(['list_folders'])
    const buttons = wrapper.findAll('button').filter((b) => b.text() !== 'Back')
    expect(buttons.length).toBe(4)
    expect(buttons.every((b) => b.attributes('disabled') !== undefined)).toBe(true)
  })

  it('shows the empty text with Sync all disabled when the load fails or finds nothing', async () => {
    const { wrapper } = await mountSync({ list_titles: [] })
    expect(wrapper.get('li').element.textContent).toBe('No titles found in this folder.')
    expect(wrapper.get('li').attributes('class')).toBe('px-3 py-6 text-center text-ink/50')
    expect(button(wrapper, 'Sync all').attributes('disabled')).toBeDefined()
  })

  it('goes back to the folders', async () => {
    const { wrapper } = await mountSync()
    await button(wrapper, 'Back').trigger('click')
    expect(wrapper.emitted('nav')).toEqual([['folders']])
  })
})
