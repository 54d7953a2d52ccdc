import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { bench, describe } from 'vitest'
import type { CommandArgs } from '../bridge'
import type { RyujinxTitle, SyncOutcome } from '../records'
import { useFoldersStore } from '../stores/folders'
import { useSyncStore } from '../stores/sync'
import { installShell } from '../testing/fake-shell'
import { folder, title } from '../testing/records'
import Sync from './Sync.vue'

// "Sync all" on the mounted screen, each answer arriving in a task of its own as the
// shell's replies do, so that the screen renders every row's "Syncing…" and its outcome.
// Divide a sample's time by the list's length for the cost of one title. `npm run bench`
// runs it on the production build of the runtime and templates, as the window runs them.
const nextTask = () => new Promise<void>((resolve) => setImmediate(resolve))

for (const count of [250, 2000]) {
  describe(`Sync all over ${count} titles`, async () => {
    setActivePinia(createPinia())
    const listed = Array.from({ length: count }, (_, i) =>
      title(`01000000000${String(i).padStart(5, '0')}`, { total_bytes: 1000 + i }),
    )
    installShell({
      list_folders: [folder(7, { label: 'My saves' })],
      list_titles: listed,
      sync_title: async (args: CommandArgs) => {
        await nextTask()
        const synced = args.title as RyujinxTitle
        return { kind: 'up_to_date', display_name: synced.human_name ?? synced.title_id } satisfies SyncOutcome
      },
    })
    mount(Sync, { props: { folderId: 7 } })
    await flushPromises()
    const sync = useSyncStore()
    const syncedFolder = useFoldersStore().folders[0]

    bench(
      'whole list',
      async () => {
        await sync.syncAll(syncedFolder)
        await flushPromises()
      },
      { iterations: 3, warmupIterations: 1, time: 0, warmupTime: 0 },
    )
  })
}
