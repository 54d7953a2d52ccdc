import { defineStore } from 'pinia'
import { ref } from 'vue'
import { api, errorText, isUnauthorized } from '../bridge'
import type { RyujinxTitle, SlotRef, SyncOutcome, TrackedFolder } from '../records'
import { useAuthStore } from './auth'

export type SyncStatus = 'idle' | 'syncing' | 'result'

// The folder whose load created a row; a row is only ever synced with this folder.
export interface ListedFrom {
  id: number
  path: string
}

export interface SyncRow {
  title: RyujinxTitle
  status: SyncStatus
  result?: SyncOutcome
  listedFrom: ListedFrom
}

function belongsTo(row: SyncRow, folder: TrackedFolder): boolean {
  return row.listedFrom.id === folder.id && row.listedFrom.path === folder.path
}

export const useSyncStore = defineStore('sync', () => {
  const auth = useAuthStore()
  const rows = ref<SyncRow[]>([])
  const loadingList = ref(false)
  const error = ref<string | null>(null)
  let latestLoad = 0

  async function loadTitles(folder: TrackedFolder): Promise<void> {
    const load = ++latestLoad
    loadingList.value = true
    error.value = null
    let titles: RyujinxTitle[] | null = null
    let failure: unknown = null
    try {
      titles = await api.listTitles(folder.path, folder.platform)
    } catch (e) {
      console.error('list_titles failed:', e)
      failure = e
    }
    // An older load answering late must not replace the rows of a newer one.
    if (load !== latestLoad) return
    if (titles !== null) {
      const listedFrom = { id: folder.id, path: folder.path }
      rows.value = titles.map((title) => ({ title, status: 'idle' as const, listedFrom }))
    } else {
      error.value = errorText(failure)
      rows.value = []
    }
    loadingList.value = false
  }

  async function syncRow(
    folder: TrackedFolder,
    index: number,
    command: string,
    send: (title: RyujinxTitle) => Promise<SyncOutcome>,
  ): Promise<void> {
    const row = rows.value[index]
    // Rows still listed from another folder (a load not yet answered) are not sent.
    if (row === undefined || !belongsTo(row, folder)) return
    const startedUnder = auth.pairings
    row.status = 'syncing'
    try {
      const outcome = await send(row.title)
      row.result = outcome
      row.status = 'result'
    } catch (e) {
      console.error(`${command} failed:`, e)
      if (isUnauthorized(e)) {
        // Refused under an earlier pairing: the session paired since is not the one refused.
        if (startedUnder === auth.pairings) auth.invalidateSession()
        row.status = 'idle'
        return
      }
      row.result = {
        kind: 'failed',
        display_name: row.title.human_name ?? row.title.title_id,
        message: errorText(e),
      }
      row.status = 'result'
    }
  }

  function syncOne(folder: TrackedFolder, index: number): Promise<void> {
    return syncRow(folder, index, 'sync_title', (title) => api.syncTitle(folder.id, title))
  }

  function syncWithSlot(folder: TrackedFolder, index: number, slot: SlotRef): Promise<void> {
    return syncRow(folder, index, 'sync_title_with_slot', (title) =>
      api.syncTitleWithSlot(folder.id, title, slot),
    )
  }

  async function syncAll(folder: TrackedFolder): Promise<void> {
    for (let index = 0; index < rows.value.length; index++) {
      await syncOne(folder, index)
    }
  }

  return { rows, loadingList, error, loadTitles, syncOne, syncAll, syncWithSlot }
})
