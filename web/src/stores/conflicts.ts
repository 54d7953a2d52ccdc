import { defineStore } from 'pinia'
import { ref } from 'vue'
import { api, errorText } from '../bridge'
import type { PendingConflict } from '../records'

export const useConflictsStore = defineStore('conflicts', () => {
  const list = ref<PendingConflict[]>([])
  const total = ref(0)
  const loading = ref(false)
  const error = ref<string | null>(null)

  async function refresh(): Promise<void> {
    loading.value = true
    error.value = null
    try {
      const answer = await api.pendingConflicts()
      list.value = answer.conflicts
      total.value = answer.total
    } catch (e) {
      console.error('pending_conflicts failed:', e)
      error.value = errorText(e)
    }
    loading.value = false
  }

  async function resolve(
    slotId: number,
    winner_version_id: number,
    losing_branch_name: string,
    rename_losing_branch_to: string,
  ): Promise<void> {
    await api.resolveConflict(slotId, {
      winner_version_id,
      losing_branch_name,
      rename_losing_branch_to,
    })
    await refresh()
  }

  return { list, total, loading, error, refresh, resolve }
})
