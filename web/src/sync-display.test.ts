import { describe, expect, it } from 'vitest'
import type { SyncOutcome } from './records'
import { formatKb, statusLabel, statusTone } from './sync-display'

describe('formatKb', () => {
  it.each([
    [0, '0.0'],
    [51, '0.0'],
    [52, '0.1'],
    [256, '0.3'],
    [1536, '1.5'],
    [1_000_000, '976.6'],
    [1_073_741_824, '1048576.0'],
    [2 ** 53 + 2, '8796093022208.0'],
  ])('%d bytes is %s KB', (bytes, kb) => {
    expect(formatKb(bytes)).toBe(kb)
  })
})

describe('statusTone and statusLabel', () => {
  const slots = [
    { id: 1, name: 'Main', head_version_id: null, head_content_sha256: null, head_source_filename: null },
  ]
  it.each<[SyncOutcome | undefined, string, string]>([
    [undefined, 'idle', 'Ready'],
    [{ kind: 'up_to_date', display_name: 'G' }, 'good', 'Up to date'],
    [{ kind: 'committed', display_name: 'G', slot_name: 'S', version_id: 12 }, 'good', 'Committed v12'],
    [{ kind: 'pulled', display_name: 'G', slot_name: 'S', version_id: 7 }, 'good', 'Pulled v7'],
    [{ kind: 'conflict', display_name: 'G', slot_name: 'S', branch_name: 'b1' }, 'attention', 'Branch: b1'],
    [{ kind: 'conflict', display_name: 'G', slot_name: 'S', branch_name: null }, 'attention', 'Branch: unnamed'],
    [{ kind: 'conflict', display_name: 'G', slot_name: 'S', branch_name: '' }, 'attention', 'Branch: '],
    [{ kind: 'unmatched', display_name: 'G' }, 'action', 'Unmatched'],
    [
      { kind: 'need_slot_choice', display_name: 'G', game_id: 1, game_title: 'G', slots },
      'action',
      'Pick slot',
    ],
    [{ kind: 'failed', display_name: 'G', message: 'network error: timeout' }, 'bad', 'network error: timeout'],
    [{ kind: 'mystery', display_name: 'G' } as unknown as SyncOutcome, 'idle', ''],
  ])('%j -> %s, %j', (result, tone, label) => {
    expect(statusTone(result?.kind)).toBe(tone)
    expect(statusLabel(result)).toBe(label)
  })
})
