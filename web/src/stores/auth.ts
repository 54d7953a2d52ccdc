import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { api } from '../bridge'
import type { SavedSession } from '../records'

export const useAuthStore = defineStore('auth', () => {
  const session = ref<SavedSession | null>(null)
  const ready = ref(false)
  const isPaired = computed(() => session.value !== null)

  async function boot(): Promise<void> {
    try {
      session.value = await api.currentSession()
    } catch (e) {
      console.warn('current_session failed:', e)
    }
    ready.value = true
  }

  async function pair(code: string, label: string): Promise<SavedSession> {
    const paired = await api.pairDevice(code, label)
    session.value = paired
    return paired
  }

  async function signOut(): Promise<void> {
    await api.signOut()
    session.value = null
  }

  function invalidateSession(): void {
    session.value = null
    api.signOut().catch((e: unknown) => console.warn('sign_out (invalidate) failed:', e))
  }

  return { session, ready, isPaired, boot, pair, signOut, invalidateSession }
})
