import type { PendingConflict } from './records'

export type Choice = 'head' | 'branch'

export function winnerVersionId(conflict: PendingConflict, choice: Choice): number {
  if (choice === 'head' && conflict.head !== null && conflict.head !== undefined) {
    return conflict.head.id
  }
  return conflict.tip.id
}

export function defaultRenameTo(now: Date): string {
  return `Other device ${now.toISOString().slice(0, 10)}`
}
