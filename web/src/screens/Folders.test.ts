import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { useFoldersStore } from '../stores/folders'
import { installShell, rejectWith } from '../testing/fake-shell'
import { folder } from '../testing/records'
import Folders from './Folders.vue'

beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('Folders screen', () => {
  it('lists each folder with its label and platform line, and opens its sync screen', async () => {
    installShell({ list_folders: [folder(4, { path: 'C:\\saves', platform: 'ryujinx', label: 'Ryujinx · saves' })] })
    const wrapper = mount(Folders)
    await flushPromises()
    const row = wrapper.get('li')
    const [open, remove] = row.findAll('button')
    const lines = open.findAll(':scope > span')
    expect(lines[0].text()).toBe('Ryujinx · saves')
    expect(lines[1].element.textContent).toBe('ryujinx · C:\\saves')
    expect(lines[1].get('span').classes()).toEqual(['uppercase', 'tracking-wide'])
    expect(remove.text()).toBe('Remove')
    await open.trigger('click')
    expect(wrapper.emitted('nav')).toEqual([['sync', 4]])
  })

  it('shows the empty row while nothing is listed, and the error as an alert above the rows', async () => {
    const shell = installShell({ list_folders: rejectWith({ kind: 'db', message: 'db error: locked' }) })
    const wrapper = mount(Folders)
    await flushPromises()
    expect(wrapper.get('li').element.textContent).toBe('No folders tracked yet.')
    const alert = wrapper.get('[role="alert"]')
    expect(alert.text()).toBe('db error: locked')
    expect(alert.attributes('class')).toBe('text-sm text-red-700')
    shell.answers.list_folders = [folder(1)]
    await useFoldersStore().refresh()
    expect(wrapper.findAll('li')).toHaveLength(1)
    expect(wrapper.text()).not.toContain('No folders tracked yet.')
    expect(wrapper.get('[role="alert"]').text()).toBe('db error: locked')
  })

  it('adds through the two buttons and removes without asking', async () => {
    const shell = installShell({
      list_folders: [folder(1)],
      default_save_root: null,
      'plugin:dialog|open': null,
      delete_folder: null,
    })
    const wrapper = mount(Folders)
    await flushPromises()
    const buttons = wrapper.findAll('button')
    expect(buttons[0].text()).toBe('Add Ryujinx folder…')
    expect(buttons[1].text()).toBe('Add Cemu folder…')
    await buttons[0].trigger('click')
    await buttons[1].trigger('click')
    await flushPromises()
    expect(shell.callsOf('default_save_root')).toEqual([{ platform: 'ryujinx' }, { platform: 'cemu' }])
    shell.answers.list_folders = []
    await wrapper.findAll('button').find((b) => b.text() === 'Remove')!.trigger('click')
    await flushPromises()
    expect(shell.callsOf('delete_folder')).toEqual([{ id: 1 }])
    expect(wrapper.get('li').element.textContent).toBe('No folders tracked yet.')
  })

  it('goes back home', async () => {
    installShell({ list_folders: [] })
    const wrapper = mount(Folders)
    await wrapper.findAll('button').find((b) => b.text() === 'Back')!.trigger('click')
    expect(wrapper.emitted('nav')).toEqual([['home']])
  })
})
