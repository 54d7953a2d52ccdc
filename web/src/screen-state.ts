export type ScreenState =
  | { name: 'home' }
  | { name: 'folders' }
  | { name: 'sync'; folderId: unknown }
  | { name: 'conflicts' }
  | { name: 'conflict_detail'; slotId: unknown; branchName: unknown }

// The state after a navigation; an unknown name keeps the current one.
export function nextScreen(current: ScreenState, name: unknown, ...args: unknown[]): ScreenState {
  switch (name) {
    case 'home':
      return { name: 'home' }
    case 'folders':
      return { name: 'folders' }
    case 'sync':
      return { name: 'sync', folderId: args[0] }
    case 'conflicts':
      return { name: 'conflicts' }
    case 'conflict_detail':
      return { name: 'conflict_detail', slotId: args[0], branchName: args[1] }
    default:
      return current
  }
}
