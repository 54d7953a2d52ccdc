import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { LOCAL_BASE_URL, PRODUCTION_BASE_URL } from '../config'
import { defaultDeviceLabel } from '../device-label'
import { useAuthStore } from '../stores/auth'
import { deferred, installShell, rejectWith } from '../testing/fake-shell'
import type { Answer } from '../testing/fake-shell'
import { session } from '../testing/records'
import Pair from './Pair.vue'

beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

async function mountPair(answers: Record<string, Answer> = {}) {
  const shell = installShell({
    current_base_url: LOCAL_BASE_URL,
    set_base_url: null,
    pair_device: session,
    ...answers,
  })
  const wrapper = mount(Pair)
  await flushPromises()
  const button = () => wrapper.get('button')
  return { shell, wrapper, button, code: wrapper.get('input[maxlength="6"]') }
}

describe('default device label', () => {
  it.each([
    ['MacIntel', 'macOS · Desktop'],
    ['Win32', 'Windows · Desktop'],
    ['Linux x86_64', 'Linux · Desktop'],
    ['', 'Linux · Desktop'],
    [undefined, 'Linux · Desktop'],
    ['iPhone', 'Linux · Desktop'],
    ['macintosh', 'Linux · Desktop'],
  ])('%j gives %j', (platform, label) => {
    expect(defaultDeviceLabel(platform)).toBe(label)
  })

  it('fills the label field from navigator.platform', async () => {
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue('Win32')
    const { wrapper } = await mountPair()
    const inputs = wrapper.findAll('input')
    expect((inputs[1].element as HTMLInputElement).value).toBe('Windows · Desktop')
  })
})

describe('Pair screen', () => {
  it('shows its captions, the two servers and a code field of six characters', async () => {
    const { wrapper, code } = await mountPair()
    expect(wrapper.get('h1').text()).toBe('Pair this device')
    expect(wrapper.findAll('label > span').map((s) => s.text())).toEqual([
      'Server',
      '6-digit code',
      'Device label',
    ])
    const options = wrapper.findAll('option')
    expect(options.map((o) => o.attributes('value'))).toEqual([LOCAL_BASE_URL, PRODUCTION_BASE_URL])
    expect(options[0].text()).toBe('Local (127.0.0.1:8000)')
    expect(PRODUCTION_BASE_URL.startsWith('https://')).toBe(true)
    expect(code.attributes('maxlength')).toBe('6')
    expect(code.classes()).toEqual(expect.arrayContaining(['text-xl', 'tracking-widest', 'font-mono']))
  })

  it('disables the button only while the code is empty', async () => {
    const { button, code } = await mountPair()
    expect(button().attributes('disabled')).toBeDefined()
    await code.setValue('  ')
    expect(button().attributes('disabled')).toBeUndefined()
  })

  it('stores the server, then pairs with trimmed values, showing Pairing… meanwhile', async () => {
    const pairing = deferred<unknown>()
    const { shell, wrapper, button, code } = await mountPair({ pair_device: () => pairing.promise })
    await code.setValue(' 12 34 ')
    await wrapper.findAll('input')[1].setValue('  My PC  ')
    await button().trigger('click')
    await flushPromises()
    expect(button().text()).toBe('Pairing…')
    expect(button().attributes('disabled')).toBeDefined()
    expect(shell.commands()).toEqual(['current_base_url', 'set_base_url', 'pair_device'])
    expect(shell.callsOf('set_base_url')).toEqual([{ url: LOCAL_BASE_URL }])
    expect(shell.callsOf('pair_device')).toEqual([{ code: '12 34', label: 'My PC' }])
    pairing.resolve(session)
    await flushPromises()
    expect(useAuthStore().session).toEqual(session)
    expect(wrapper.emitted('paired')).toEqual([[]])
  })

  it('sends a code of blanks as empty and a cleared label as empty', async () => {
    const { shell, wrapper, button, code } = await mountPair()
    await code.setValue('   ')
    await wrapper.findAll('input')[1].setValue('')
    await button().trigger('click')
    await flushPromises()
    expect(shell.callsOf('pair_device')).toEqual([{ code: '', label: '' }])
  })

  it('keeps an unknown stored URL, shows no selection and sends it unchanged', async () => {
    const stored = 'http://10.0.0.5:9000/ '
    const { shell, wrapper, button, code } = await mountPair({ current_base_url: stored })
    expect((wrapper.get('select').element as HTMLSelectElement).selectedIndex).toBe(-1)
    await code.setValue('123456')
    await button().trigger('click')
    await flushPromises()
    expect(shell.callsOf('set_base_url')).toEqual([{ url: stored }])
  })

  it('lets the answer of current_base_url overwrite an earlier choice', async () => {
    const answer = deferred<string>()
    installShell({ current_base_url: () => answer.promise })
    const wrapper = mount(Pair)
    await wrapper.get('select').setValue(PRODUCTION_BASE_URL)
    answer.resolve(LOCAL_BASE_URL)
    await flushPromises()
    expect((wrapper.get('select').element as HTMLSelectElement).value).toBe(LOCAL_BASE_URL)
  })

  it('stays on the default server, silently, when current_base_url fails', async () => {
    const { wrapper } = await mountPair({ current_base_url: rejectWith({ kind: 'internal', message: 'x' }) })
    expect((wrapper.get('select').element as HTMLSelectElement).value).toBe(LOCAL_BASE_URL)
    expect(console.error).not.toHaveBeenCalled()
    expect(wrapper.find('p').exists()).toBe(false)
  })

  it.each([
    ['set_base_url', { kind: 'io', message: 'I/O error: read-only' }, ['current_base_url', 'set_base_url']],
    [
      'pair_device',
      { kind: 'api', message: 'API error (404): unknown code' },
      ['current_base_url', 'set_base_url', 'pair_device'],
    ],
  ])('shows a failing %s and can retry with the same values', async (failing, failure, sent) => {
    const { shell, wrapper, button, code } = await mountPair({ [failing]: rejectWith(failure) })
    await code.setValue('123456')
    await button().trigger('click')
    await flushPromises()
    expect(shell.commands()).toEqual(sent)
    expect(console.error).toHaveBeenCalledExactlyOnceWith('pair failed:', failure)
    const error = wrapper.get('p')
    expect(error.text()).toBe(failure.message)
    expect(error.attributes('class')).toBe('text-red-700 text-sm')
    expect(wrapper.emitted('paired')).toBeUndefined()
    expect(useAuthStore().session).toBeNull()
    expect(button().text()).toBe('Pair device')
    expect(button().attributes('disabled')).toBeUndefined()
    expect((code.element as HTMLInputElement).value).toBe('123456')
  })
})
