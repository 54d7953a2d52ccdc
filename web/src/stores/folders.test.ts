import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { CommandArgs } from '../bridge'
import { installShell, rejectWith } from '../testing/fake-shell'
import type { Answer } from '../testing/fake-shell'
import { folder } from '../testing/records'
import { folderLabel, useFoldersStore } from './folders'

beforeEach(() => {
  setActivePinia(createPinia())
})

describe('folder label', () => {
  it.each([
    ['ryujinx', 'C:\\Users\\me\\AppData\\Roaming\\Ryujinx\\bis\\user\\save', 'Ryujinx · save'],
    ['cemu', 'D:\\Games\\Cemu\\', 'Cemu · Cemu'],
    ['cemu', 'E:\\', 'Cemu · E:'],
    ['ryujinx', 'C:/saves\\ryu', 'Ryujinx · ryu'],
    ['ryujinx', '\\\\//\\', 'Ryujinx · save'],
    ['ryujinx', '', 'Ryujinx · save'],
    ['cemu', '/home/me//saves/', 'Cemu · saves'],
    ['other', '/x/y', 'other · y'],
  ])('%s at %j is %j', (platform, path, label) => {
    expect(folderLabel(platform, path)).toBe(label)
  })
})

describe('folders store refresh', () => {
  it('keeps the answered list', async () => {
    const list = [folder(1), folder(2)]
    installShell({ list_folders: list })
    const store = useFoldersStore()
    await store.refresh()
    expect(store.folders).toEqual(list)
    expect(store.loading).toBe(false)
  })

  it('a failed reload keeps earlier rows and sets the error', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const shell = installShell({ list_folders: [folder(1)] })
    const store = useFoldersStore()
    await store.refresh()
    const failure = { kind: 'db', message: 'db error: locked' }
    shell.answers.list_folders = rejectWith(failure)
    await store.refresh()
    expect(error).toHaveBeenCalledExactlyOnceWith('list_folders failed:', failure)
    expect(store.folders).toEqual([folder(1)])
    expect(store.error).toBe('db error: locked')
    expect(store.loading).toBe(false)
  })
})

describe('folders store addPicker', () => {
  function shellFor(overrides: Record<string, Answer>) {
    return installShell({
      default_save_root: (args: CommandArgs) => (args.platform === 'ryujinx' ? 'C:\\AppData\\Ryujinx\\bis\\user\\save' : null),
      'plugin:dialog|open': 'D:\\Games\\Cemu\\',
      detect_platform: null,
      add_folder: (args: CommandArgs) => ({ ...folder(5), ...args }),
      list_folders: [folder(5)],
      ...overrides,
    })
  }

  it('picks, adds with the label rule and reloads, in that order', async () => {
    const shell = shellFor({ 'plugin:dialog|open': 'C:\\AppData\\Ryujinx\\bis\\user\\save' })
    const store = useFoldersStore()
    await store.addPicker('ryujinx')
    expect(shell.commands()).toEqual([
      'default_save_root',
      'plugin:dialog|open',
      'detect_platform',
      'add_folder',
      'list_folders',
    ])
    expect(shell.callsOf('plugin:dialog|open')).toEqual([
      { options: { directory: true, multiple: false, defaultPath: 'C:\\AppData\\Ryujinx\\bis\\user\\save' } },
    ])
    expect(shell.callsOf('add_folder')).toEqual([
      { path: 'C:\\AppData\\Ryujinx\\bis\\user\\save', label: 'Ryujinx · save', platform: 'ryujinx' },
    ])
    expect(store.folders).toEqual([folder(5)])
  })

  it('opens the picker without a starting folder when there is no default root', async () => {
    const shell = shellFor({})
    await useFoldersStore().addPicker('cemu')
    const [{ options }] = shell.callsOf('plugin:dialog|open')
    expect(options).toStrictEqual({ directory: true, multiple: false })
  })

  it.each([[null], [''], [['/a', '/b']]])('stops silently when the picker answers %j', async (picked) => {
    const shell = shellFor({ 'plugin:dialog|open': picked })
    const store = useFoldersStore()
    store.error = 'old failure'
    await store.addPicker('cemu')
    expect(shell.commands()).toEqual(['default_save_root', 'plugin:dialog|open'])
    expect(store.error).toBeNull()
  })

  it.each([
    ['ryujinx', 'cemu', 'That folder looks like a Cemu save dir, not Ryujinx. Track it anyway?'],
    ['cemu', 'ryujinx', 'That folder looks like a Ryujinx save dir, not Cemu. Track it anyway?'],
    ['cemu', 'vita', 'That folder looks like a vita save dir, not Cemu. Track it anyway?'],
  ])('asks before tracking a %s folder detected as %s', async (chosen, detected, message) => {
    const shell = shellFor({ detect_platform: detected, 'plugin:dialog|message': 'Yes' })
    await useFoldersStore().addPicker(chosen)
    expect(shell.callsOf('plugin:dialog|message')).toStrictEqual([
      { message, title: 'Wrong emulator?', kind: 'warning', buttons: 'YesNo' },
    ])
    const [added] = shell.callsOf('add_folder')
    expect(added.platform).toBe(chosen)
    expect(added.label).toBe(folderLabel(chosen, 'D:\\Games\\Cemu\\'))
  })

  it.each([['No'], [null]])('adds nothing when the question is answered %j', async (answer) => {
    const shell = shellFor({ detect_platform: 'cemu', 'plugin:dialog|message': answer })
    const store = useFoldersStore()
    await store.addPicker('ryujinx')
    expect(shell.commands()).not.toContain('add_folder')
    expect(store.error).toBeNull()
  })

  it('asks nothing when the detection agrees', async () => {
    const shell = shellFor({ detect_platform: 'cemu' })
    await useFoldersStore().addPicker('cemu')
    expect(shell.commands()).not.toContain('plugin:dialog|message')
    expect(shell.commands()).toContain('add_folder')
  })

  it.each(['default_save_root', 'plugin:dialog|open', 'detect_platform', 'add_folder'])(
    'a failing %s is logged as add_folder and shown, without a reload',
    async (failing) => {
      const error = vi.spyOn(console, 'error').mockImplementation(() => {})
      const failure = { kind: 'db', message: 'db error: UNIQUE constraint failed' }
      const shell = shellFor({ [failing]: rejectWith(failure) })
      const store = useFoldersStore()
      await store.addPicker('cemu')
      expect(error).toHaveBeenCalledExactlyOnceWith('add_folder failed:', failure)
      expect(store.error).toBe('db error: UNIQUE constraint failed')
      expect(shell.commands()).not.toContain('list_folders')
    },
  )
})

describe('folders store remove', () => {
  it('deletes and reloads', async () => {
    const shell = installShell({ delete_folder: null, list_folders: [] })
    const store = useFoldersStore()
    store.folders = [folder(3)]
    await store.remove(3)
    expect(shell.callsOf('delete_folder')).toEqual([{ id: 3 }])
    expect(store.folders).toEqual([])
  })

  it('rejects on a failed deletion without reloading or touching the error', async () => {
    const failure = { kind: 'db', message: 'db error: busy' }
    const shell = installShell({ delete_folder: rejectWith(failure), list_folders: [] })
    const store = useFoldersStore()
    store.folders = [folder(3)]
    await expect(store.remove(3)).rejects.toBe(failure)
    expect(shell.commands()).toEqual(['delete_folder'])
    expect(store.folders).toEqual([folder(3)])
    expect(store.error).toBeNull()
  })
})
