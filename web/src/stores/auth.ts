import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { api } from '../bridge'
import type { SavedSession } from '../records'

export const useAuthStore = defineStore('auth', () => {
  const session = ref<SavedSession | null>(null)
  const ready = ref(false)
  const isPaired = computed(() => session.value !== null)
  // Successful pairings so far. A command notes the count it started under: an
  // "unauthorized" answer from before the latest pairing says nothing about the
  // session now in place.
  const pairings = ref(0)

  // The back end runs commands in whatever order they finish, so a pairing waits
  // for the sign-outs sent before it, and an invalidation's sign-out waits for a
  // pairing under way and is dropped when that pairing succeeds.
  const signOutsUnderWay = new Set<Promise<unknown>>()
  let pairingUnderWay: Promise<unknown> | null = null

  function track<T>(signingOut: Promise<T>): Promise<T> {
    signOutsUnderWay.add(signingOut)
    const done = () => signOutsUnderWay.delete(signingOut)
    signingOut.then(done, done)
    return signingOut
  }

  async function boot(): Promise<void> {
    try {
      session.value = await api.currentSession()
    } catch (e) {
      console.warn('current_session failed:', e)
    }
    ready.value = true
  }

  async function pair(code: string, label: string): Promise<SavedSession> {
    const earlierSignOuts = Promise.allSettled([...signOutsUnderWay])
    const pairing = earlierSignOuts.then(() => api.pairDevice(code, label))
    pairingUnderWay = pairing
    try {
      const paired = await pairing
      session.value = paired
      pairings.value++
      return paired
    } finally {
      if (pairingUnderWay === pairing) pairingUnderWay = null
    }
  }

  async function signOut(): Promise<void> {
    await track(api.signOut())
    session.value = null
  }

  function invalidateSession(): void {
    session.value = null
    const under = pairings.value
    const pending = pairingUnderWay
    const signingOut =
      pending === null
        ? api.signOut()
        : Promise.allSettled([pending]).then(() =>
            pairings.value === under ? api.signOut() : null,
          )
    track(signingOut).catch((e: unknown) => console.warn('sign_out (invalidate) failed:', e))
  }

  return { session, ready, isPaired, pairings, boot, pair, signOut, invalidateSession }
})
