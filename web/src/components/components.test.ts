import { mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import StatusPill from './StatusPill.vue'
import VornButton from './VornButton.vue'
import VornScreen from './VornScreen.vue'

const base = 'px-4 py-2 font-body text-sm rounded-md transition-colors'
const primary = 'bg-coral-deep text-white hover:bg-coral'
const ghost = 'bg-transparent text-ink hover:bg-black/5'

describe('VornScreen', () => {
  it.each([[''], [null], [undefined]])('has no header for the title %j', (title) => {
    const wrapper = mount(VornScreen, { props: { title }, slots: { default: '<p>body</p>' } })
    expect(wrapper.find('header').exists()).toBe(false)
    expect(wrapper.find('h1').exists()).toBe(false)
    const section = wrapper.get('section')
    expect(section.classes()).toEqual(['min-h-screen', 'flex', 'flex-col'])
    expect(section.element.children).toHaveLength(1)
    expect(section.get('div').attributes('class')).toBe('flex-1 px-8 pb-8')
    expect(section.get('div').html()).toContain('<p>body</p>')
  })

  it('shows a title in one h1 inside a header before the content', () => {
    const wrapper = mount(VornScreen, { props: { title: 'Folders' }, slots: { default: 'x' } })
    const children = wrapper.get('section').element.children
    expect(children[0].tagName).toBe('HEADER')
    expect(children[1].tagName).toBe('DIV')
    expect(wrapper.findAll('h1')).toHaveLength(1)
    expect(wrapper.get('header').attributes('class')).toBe('px-8 pt-8 pb-4')
    expect(wrapper.get('h1').attributes('class')).toBe('font-display text-4xl text-ink')
    expect(wrapper.get('h1').text()).toBe('Folders')
  })
})

describe('VornButton', () => {
  it.each([
    ['no variant', {}, `${base} ${primary}`],
    ['variant ghost', { variant: 'ghost' }, `${base} ${ghost}`],
    ['variant Ghost', { variant: 'Ghost' }, `${base} ${primary}`],
    ['variant primary', { variant: 'primary' }, `${base} ${primary}`],
    ['disabled', { disabled: true }, `${base} ${primary} opacity-50 cursor-not-allowed`],
    [
      'disabled ghost',
      { variant: 'ghost', disabled: true },
      `${base} ${ghost} opacity-50 cursor-not-allowed`,
    ],
  ])('with %s has the right classes', (_name, props, classes) => {
    const wrapper = mount(VornButton, { props, slots: { default: 'Go' } })
    const button = wrapper.get('button')
    expect(button.attributes('class')).toBe(classes)
    expect(button.attributes('type')).toBeUndefined()
    expect(button.text()).toBe('Go')
  })

  it('is enabled without the prop and passes clicks to the handler', async () => {
    const onClick = vi.fn()
    const wrapper = mount(VornButton, { attrs: { onClick } })
    expect(wrapper.get('button').attributes('disabled')).toBeUndefined()
    await wrapper.get('button').trigger('click')
    expect(onClick).toHaveBeenCalledTimes(1)
  })

  it('when disabled carries the attribute and runs no handler', async () => {
    const onClick = vi.fn()
    const wrapper = mount(VornButton, { props: { disabled: true }, attrs: { onClick } })
    expect(wrapper.get('button').attributes('disabled')).toBeDefined()
    await wrapper.get('button').trigger('click')
    expect(onClick).not.toHaveBeenCalled()
  })
})

describe('StatusPill', () => {
  const pillBase = 'px-2 py-0.5 rounded-full text-xs font-body whitespace-nowrap'
  it.each([
    ['idle', 'bg-stone-200 text-stone-700'],
    ['good', 'bg-emerald-100 text-emerald-800'],
    ['attention', 'bg-amber-100 text-amber-800'],
    ['bad', 'bg-red-100 text-red-800'],
    ['action', 'bg-coral/20 text-coral-deep'],
    ['other', ''],
    ['toString', ''],
  ])('tone %s adds %j', (tone, classes) => {
    const wrapper = mount(StatusPill, { props: { tone, label: 'Up to date' } })
    expect(wrapper.get('span').attributes('class')).toBe(`${pillBase} ${classes}`.trim())
    expect(wrapper.text()).toBe('Up to date')
  })

  it('shows nothing without a label', () => {
    expect(mount(StatusPill, { props: { tone: 'idle' } }).text()).toBe('')
  })
})
