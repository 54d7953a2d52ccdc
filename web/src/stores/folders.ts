import { defineStore } from 'pinia'
import { ref } from 'vue'
import { api, askDialog, errorText, openDialog, platformLabels } from '../bridge'
import type { OpenDialogOptions } from '../bridge'
import type { TrackedFolder } from '../records'

export function platformName(platform: string): string {
  return platformLabels[platform] ?? platform
}

export function folderName(path: string): string {
  const pieces = path.split(/[\\/]/).filter((piece) => piece !== '')
  return pieces.length > 0 ? pieces[pieces.length - 1] : 'save'
}

export function folderLabel(platform: string, path: string): string {
  return `${platformName(platform)} · ${folderName(path)}`
}

export const useFoldersStore = defineStore('folders', () => {
  const folders = ref<TrackedFolder[]>([])
  const loading = ref(false)
  const error = ref<string | null>(null)

  async function refresh(): Promise<void> {
    loading.value = true
    try {
      folders.value = await api.listFolders()
    } catch (e) {
      console.error('list_folders failed:', e)
      error.value = errorText(e)
    }
    loading.value = false
  }

  async function addPicker(platform: string): Promise<void> {
    error.value = null
    try {
      const root = await api.defaultSaveRoot(platform)
      const options: OpenDialogOptions = { directory: true, multiple: false }
      if (typeof root === 'string') options.defaultPath = root
      const picked = await openDialog(options)
      if (typeof picked !== 'string' || picked === '') return

      const detected = await api.detectPlatform(picked)
      if (detected !== null && detected !== platform) {
        const message =
          'That folder looks like a ' +
          platformName(detected) +
          ' save dir, not ' +
          platformName(platform) +
          '. Track it anyway?'
        const yes = await askDialog(message, { title: 'Wrong emulator?', kind: 'warning' })
        if (!yes) return
      }

      await api.addFolder(picked, folderLabel(platform, picked), platform)
    } catch (e) {
      console.error('add_folder failed:', e)
      error.value = errorText(e)
      return
    }
    await refresh()
  }

  async function remove(id: number): Promise<void> {
    await api.deleteFolder(id)
    await refresh()
  }

  return { folders, loading, error, refresh, addPicker, remove }
})
