import { describe, expect, it } from 'vitest'
import { nextScreen } from './screen-state'
import type { ScreenState } from './screen-state'

describe('nextScreen', () => {
  const current: ScreenState = { name: 'sync', folderId: 7 }
  it.each<[unknown, unknown[], ScreenState]>([
    ['home', ['x'], { name: 'home' }],
    ['folders', [3], { name: 'folders' }],
    ['sync', [9, 'extra'], { name: 'sync', folderId: 9 }],
    ['sync', [], { name: 'sync', folderId: undefined }],
    ['conflicts', [], { name: 'conflicts' }],
    ['conflict_detail', [0, 'b'], { name: 'conflict_detail', slotId: 0, branchName: 'b' }],
    ['conflict_detail', [], { name: 'conflict_detail', slotId: undefined, branchName: undefined }],
  ])('%s %j gives a fresh state with only its own fields', (name, args, expected) => {
    expect(nextScreen(current, name, ...args)).toStrictEqual(expected)
  })

  it.each([['settings'], [''], [undefined], ['Home']])('keeps the current state for %j', (name) => {
    expect(nextScreen(current, name)).toBe(current)
  })
})
