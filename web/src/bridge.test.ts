import { describe, expect, it } from 'vitest'
import {
  api,
  askDialog,
  errorText,
  invokeCommand,
  isUnauthorized,
  messageDialog,
  openDialog,
  platformLabels,
  toShellButtons,
} from './bridge'
import type { ButtonForm } from './bridge'
import { installShell, rejectWith } from './testing/fake-shell'
import { title } from './testing/records'

const argError =
  'invalid args `folderId` for command `sync_title`: command sync_title missing required key folderId'

describe('errorText', () => {
  const cyclic: Record<string, unknown> = {}
  cyclic.self = cyclic

  it.each([
    ['the AppError message', { kind: 'unauthorized', message: 'unauthorized' }, 'unauthorized'],
    ['the kind alone', { kind: 'db' }, 'db'],
    ['JSON of an object without strings', { kind: 3, message: null }, '{"kind":3,"message":null}'],
    ['default conversion of a cyclic object', cyclic, '[object Object]'],
    ['null', null, 'null'],
    ['undefined', undefined, 'undefined'],
    ['a number', 42, '42'],
    ['an Error', new Error('boom'), 'boom'],
    ['the shell argument error', argError, argError],
  ])('gives %s', (_name, value, expected) => {
    expect(errorText(value)).toBe(expected)
  })
})

describe('isUnauthorized', () => {
  it.each([
    [{ kind: 'unauthorized', message: 'unauthorized' }, true],
    [{ kind: 'api', message: 'API error (401): no' }, false],
    ['unauthorized', false],
    [null, false],
    [undefined, false],
  ])('%j -> %s', (value, expected) => {
    expect(isUnauthorized(value)).toBe(expected)
  })
})

describe('toShellButtons', () => {
  it.each<[string, ButtonForm | undefined, unknown]>([
    ['undefined', undefined, undefined],
    ['a string', 'YesNo', 'YesNo'],
    ['ok and cancel', { ok: 'Go', cancel: 'Stop' }, { OkCancelCustom: ['Go', 'Stop'] }],
    [
      'ok and cancel beside yes and no',
      { ok: 'Go', cancel: 'Stop', yes: 'Y', no: 'N' } as ButtonForm,
      { OkCancelCustom: ['Go', 'Stop'] },
    ],
    ['yes, no and cancel', { yes: 'Y', no: 'N', cancel: 'C' }, { YesNoCancelCustom: ['Y', 'N', 'C'] }],
    ['ok alone', { ok: 'Fine' }, { OkCustom: 'Fine' }],
    ['yes and no alone', { yes: 'Y', no: 'N' } as unknown as ButtonForm, undefined],
    ['present keys with empty labels', { ok: '', cancel: '' }, { OkCancelCustom: ['', ''] }],
    ['null', null as unknown as ButtonForm, undefined],
  ])('converts %s', (_name, form, expected) => {
    expect(toShellButtons(form)).toEqual(expected)
  })
})

describe('invokeCommand', () => {
  it('hands name, arguments and options to the shell and passes its answer through', async () => {
    const shell = installShell({ current_base_url: 'http://x' })
    await expect(invokeCommand('current_base_url', { a: 1 }, { o: true })).resolves.toBe('http://x')
    expect(shell.invoke).toHaveBeenCalledWith('current_base_url', { a: 1 }, { o: true })
  })

  it('rejects with the shell rejection value unchanged', async () => {
    const appError = { kind: 'db', message: 'db error: locked' }
    installShell({ list_folders: rejectWith(appError) })
    await expect(invokeCommand('list_folders')).rejects.toBe(appError)
    await expect(invokeCommand('nope')).rejects.toBe('Command nope not found')
  })
})

describe('api', () => {
  const t = title('0100')
  const slot = {
    id: 4,
    name: 'Main',
    head_version_id: null,
    head_content_sha256: null,
    head_source_filename: null,
  }
  const body = { winner_version_id: 1, losing_branch_name: 'b', rename_losing_branch_to: '' }

  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ['setBaseUrl', () => api.setBaseUrl('u'), 'set_base_url', { url: 'u' }],
    ['currentBaseUrl', () => api.currentBaseUrl(), 'current_base_url', {}],
    ['currentSession', () => api.currentSession(), 'current_session', {}],
    ['signOut', () => api.signOut(), 'sign_out', {}],
    ['defaultRyujinxRoot', () => api.defaultRyujinxRoot(), 'default_ryujinx_root', {}],
    ['defaultSaveRoot', () => api.defaultSaveRoot('cemu'), 'default_save_root', { platform: 'cemu' }],
    ['detectPlatform', () => api.detectPlatform('/p'), 'detect_platform', { path: '/p' }],
    ['pairDevice', () => api.pairDevice('123456', 'L'), 'pair_device', { code: '123456', label: 'L' }],
    [
      'addFolder',
      () => api.addFolder('/p', 'L', 'ryujinx'),
      'add_folder',
      { path: '/p', label: 'L', platform: 'ryujinx' },
    ],
    ['listFolders', () => api.listFolders(), 'list_folders', {}],
    ['deleteFolder', () => api.deleteFolder(9), 'delete_folder', { id: 9 }],
    ['listTitles', () => api.listTitles('/p', 'cemu'), 'list_titles', { path: '/p', platform: 'cemu' }],
    ['syncTitle', () => api.syncTitle(7, t), 'sync_title', { folderId: 7, title: t }],
    [
      'syncTitleWithSlot',
      () => api.syncTitleWithSlot(7, t, slot),
      'sync_title_with_slot',
      { folderId: 7, title: t, slot },
    ],
    ['matchGame', () => api.matchGame('f.bin', 'ryujinx'), 'match_game', { filename: 'f.bin', platform: 'ryujinx' }],
    ['pendingConflicts', () => api.pendingConflicts(), 'pending_conflicts', {}],
    ['resolveConflict', () => api.resolveConflict(4, body), 'resolve_conflict', { slotId: 4, body }],
  ])('%s sends its command with an argument object', async (_m, call, cmd, args) => {
    const shell = installShell({ [cmd]: null })
    await call()
    expect(shell.invoke).toHaveBeenCalledTimes(1)
    const [sentCmd, sentArgs] = shell.invoke.mock.calls[0]
    expect(sentCmd).toBe(cmd)
    expect(sentArgs).toStrictEqual(args)
    expect(Object.keys(sentArgs)).toEqual(Object.keys(args))
  })

  it('covers all seventeen commands', () => {
    expect(Object.keys(api)).toHaveLength(17)
  })
})

describe('openDialog', () => {
  it('sends an empty options object when called without options', async () => {
    const shell = installShell({ 'plugin:dialog|open': null })
    await expect(openDialog()).resolves.toBeNull()
    expect(shell.callsOf('plugin:dialog|open')).toEqual([{ options: {} }])
  })

  it('freezes the caller options and sends them', async () => {
    const shell = installShell({ 'plugin:dialog|open': '/picked' })
    const options = { directory: true, multiple: false, defaultPath: '/start' }
    await expect(openDialog(options)).resolves.toBe('/picked')
    expect(Object.isFrozen(options)).toBe(true)
    expect(shell.callsOf('plugin:dialog|open')[0].options).toBe(options)
  })
})

describe('messageDialog', () => {
  it('leaves out the keys it was not given', async () => {
    const shell = installShell({ 'plugin:dialog|message': 'Ok' })
    await expect(messageDialog('Hello')).resolves.toBe('Ok')
    expect(shell.callsOf('plugin:dialog|message')).toStrictEqual([{ message: 'Hello' }])
  })

  it('sends title, kind and converted buttons in order', async () => {
    const shell = installShell({ 'plugin:dialog|message': 'Go' })
    await messageDialog('M', { title: 'T', kind: 'warning', buttons: { ok: 'Go' } })
    const [args] = shell.callsOf('plugin:dialog|message')
    expect(args).toStrictEqual({ message: 'M', title: 'T', kind: 'warning', buttons: { OkCustom: 'Go' } })
    expect(Object.keys(args)).toEqual(['message', 'title', 'kind', 'buttons'])
  })
})

describe('askDialog', () => {
  it.each([
    ['Yes', true],
    ['No', false],
    ['Cancel', false],
    [null, false],
  ])('with a string title sends YesNo; answer %j gives %s', async (answer, expected) => {
    const shell = installShell({ 'plugin:dialog|message': answer })
    await expect(askDialog('Sure?', 'Question')).resolves.toBe(expected)
    expect(shell.callsOf('plugin:dialog|message')).toStrictEqual([
      { message: 'Sure?', title: 'Question', buttons: 'YesNo' },
    ])
  })

  it('with only okLabel sends it beside "No" and is true for that label', async () => {
    const shell = installShell({ 'plugin:dialog|message': 'Track' })
    await expect(askDialog('m', { okLabel: 'Track' })).resolves.toBe(true)
    expect(shell.callsOf('plugin:dialog|message')[0].buttons).toEqual({
      OkCancelCustom: ['Track', 'No'],
    })
  })

  it('with only cancelLabel sends "Yes" beside it and is true for "Yes"', async () => {
    const shell = installShell({ 'plugin:dialog|message': 'Yes' })
    await expect(askDialog('m', { cancelLabel: 'Skip' })).resolves.toBe(true)
    expect(shell.callsOf('plugin:dialog|message')[0].buttons).toEqual({
      OkCancelCustom: ['Yes', 'Skip'],
    })
    shell.answers['plugin:dialog|message'] = 'Skip'
    await expect(askDialog('m', { cancelLabel: 'Skip' })).resolves.toBe(false)
  })

  it.each([
    [{ okLabel: 'Track', cancelLabel: '' }, { OkCancelCustom: ['Track', ''] }, 'Track', true],
    [{ okLabel: '', cancelLabel: 'Skip' }, { OkCancelCustom: ['', 'Skip'] }, '', true],
    [{ okLabel: '', cancelLabel: 'Skip' }, { OkCancelCustom: ['', 'Skip'] }, 'Yes', false],
    [{ okLabel: '' }, 'YesNo', 'Yes', false],
  ])('keeps an empty label that is given: %j sends %j', async (options, buttons, answer, expected) => {
    const shell = installShell({ 'plugin:dialog|message': answer })
    await expect(askDialog('m', options)).resolves.toBe(expected)
    expect(shell.callsOf('plugin:dialog|message')[0].buttons).toEqual(buttons)
  })

  it('passes a refused dialog on as a rejection', async () => {
    installShell({ 'plugin:dialog|message': rejectWith('Command plugin:dialog|message not allowed by ACL') })
    await expect(askDialog('m')).rejects.toBe('Command plugin:dialog|message not allowed by ACL')
  })
})

describe('platformLabels', () => {
  it('names the two platforms and nothing else', () => {
    expect(platformLabels.ryujinx).toBe('Ryujinx')
    expect(platformLabels.cemu).toBe('Cemu')
    expect(platformLabels.constructor).toBeUndefined()
    expect(Object.keys(platformLabels)).toEqual(['ryujinx', 'cemu'])
  })
})
