import type { SyncOutcome } from './records'

export function statusTone(kind: string | undefined): string {
  switch (kind) {
    case 'up_to_date':
    case 'committed':
    case 'pulled':
      return 'good'
    case 'conflict':
      return 'attention'
    case 'unmatched':
    case 'need_slot_choice':
      return 'action'
    case 'failed':
      return 'bad'
    default:
      return 'idle'
  }
}

export function statusLabel(result: SyncOutcome | undefined): string {
  if (result === undefined) return 'Ready'
  switch (result.kind) {
    case 'up_to_date':
      return 'Up to date'
    case 'committed':
      return `Committed v${result.version_id}`
    case 'pulled':
      return `Pulled v${result.version_id}`
    case 'conflict':
      return `Branch: ${result.branch_name ?? 'unnamed'}`
    case 'unmatched':
      return 'Unmatched'
    case 'need_slot_choice':
      return 'Pick slot'
    case 'failed':
      return result.message
    default:
      return ''
  }
}

// Kilobytes with one decimal, exact halves rounded up; integer arithmetic keeps
// large sizes exact where a float division would drift.
export function formatKb(totalBytes: number): string {
  const bytes = Number.isFinite(totalBytes) && totalBytes > 0 ? BigInt(Math.floor(totalBytes)) : 0n
  const tenths = (bytes * 10n + 512n) / 1024n
  return `${tenths / 10n}.${tenths % 10n}`
}
