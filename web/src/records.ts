// Records as the back end answers them (keys exactly as sent over the bridge).

export interface SavedSession {
  device_id: number
  token: string
  user_name: string
  user_email: string
}

export interface TrackedFolder {
  id: number
  path: string
  label: string
  platform: string
  added_at_epoch_ms: number
}

export interface RyujinxTitle {
  title_id: string
  human_name: string | null
  subtree_path: string
  total_bytes: number
}

export interface SlotRef {
  id: number
  name: string
  head_version_id: number | null
  head_content_sha256: string | null
  head_source_filename: string | null
}

export type SyncOutcome =
  | { kind: 'up_to_date'; display_name: string }
  | { kind: 'pulled'; display_name: string; slot_name: string; version_id: number }
  | { kind: 'committed'; display_name: string; slot_name: string; version_id: number }
  | { kind: 'conflict'; display_name: string; slot_name: string; branch_name: string | null }
  | { kind: 'unmatched'; display_name: string }
  | {
      kind: 'need_slot_choice'
      display_name: string
      game_id: number
      game_title: string
      slots: SlotRef[]
    }
  | { kind: 'failed'; display_name: string; message: string }

export interface MatchedGame {
  id: number
  slug: string
  title: string
  platform_label: string
  cover_url: string | null
}

export interface MatchGameResponse {
  source: string
  game: MatchedGame | null
}

export interface ConflictSlotRef {
  id: number
  name: string
  game_title: string
  game_platform: string
  cover_url: string | null
}

export interface ConflictDeviceRef {
  label: string
  platform: string | null
}

export interface ConflictSnapshot {
  id: number
  created_at: string
  size_bytes: number
  content_sha256_prefix: string
  device: ConflictDeviceRef | null
}

export interface PendingConflict {
  slot: ConflictSlotRef
  branch_name: string
  version_count: number
  tip: ConflictSnapshot
  head: ConflictSnapshot | null
}

export interface PendingConflictsResponse {
  total: number
  conflicts: PendingConflict[]
}

export interface ResolveConflictRequest {
  winner_version_id: number
  losing_branch_name: string
  rename_losing_branch_to: string
}

export interface ResolveConflictResponse {
  slot_id: number
  head_version_id: number
}
