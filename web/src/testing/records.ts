import type { PendingConflict, RyujinxTitle, SavedSession, TrackedFolder } from '../records'

export const session: SavedSession = {
  device_id: 3,
  token: 'tok',
  user_name: 'Ada',
  user_email: 'ada@example.com',
}

export function folder(id: number, extra: Partial<TrackedFolder> = {}): TrackedFolder {
  return {
    id,
    path: `/saves/f${id}`,
    label: `Ryujinx · f${id}`,
    platform: 'ryujinx',
    added_at_epoch_ms: 1000 + id,
    ...extra,
  }
}

export function title(id: string, extra: Partial<RyujinxTitle> = {}): RyujinxTitle {
  return {
    title_id: id,
    human_name: `Game ${id}`,
    subtree_path: `/saves/${id}`,
    total_bytes: 2048,
    ...extra,
  }
}

export function conflict(slotId: number, branch: string, withHead = true): PendingConflict {
  const device = { label: 'Deck', platform: null }
  return {
    slot: { id: slotId, name: 'Main', game_title: `Game ${slotId}`, game_platform: 'switch', cover_url: null },
    branch_name: branch,
    version_count: 2,
    tip: { id: 20, created_at: 't', size_bytes: 1, content_sha256_prefix: 'bbbb', device },
    head: withHead
      ? { id: 10, created_at: 't', size_bytes: 1, content_sha256_prefix: 'aaaa', device: null }
      : null,
  }
}
