import type {
  MatchGameResponse,
  PendingConflictsResponse,
  ResolveConflictRequest,
  ResolveConflictResponse,
  RyujinxTitle,
  SavedSession,
  SlotRef,
  SyncOutcome,
  TrackedFolder,
} from './records'

export type CommandArgs = Record<string, unknown>

interface ShellIpc {
  invoke(cmd: string, args: CommandArgs, options?: unknown): Promise<unknown>
}

declare global {
  interface Window {
    __VORN_IPC__?: ShellIpc
  }
}

export async function invokeCommand<T>(
  cmd: string,
  args: CommandArgs = {},
  options?: unknown,
): Promise<T> {
  // The shell injects this object at document start; a page without it
  // rejects here like any other failed call.
  const ipc = window.__VORN_IPC__ as ShellIpc
  return (await ipc.invoke(cmd, args, options)) as T
}

export const api = {
  setBaseUrl: (url: string) => invokeCommand<null>('set_base_url', { url }),
  currentBaseUrl: () => invokeCommand<string>('current_base_url'),
  currentSession: () => invokeCommand<SavedSession | null>('current_session'),
  signOut: () => invokeCommand<null>('sign_out'),
  defaultRyujinxRoot: () => invokeCommand<string | null>('default_ryujinx_root'),
  defaultSaveRoot: (platform: string) =>
    invokeCommand<string | null>('default_save_root', { platform }),
  detectPlatform: (path: string) => invokeCommand<string | null>('detect_platform', { path }),
  pairDevice: (code: string, label: string) =>
    invokeCommand<SavedSession>('pair_device', { code, label }),
  addFolder: (path: string, label: string, platform: string) =>
    invokeCommand<TrackedFolder>('add_folder', { path, label, platform }),
  listFolders: () => invokeCommand<TrackedFolder[]>('list_folders'),
  deleteFolder: (id: number) => invokeCommand<null>('delete_folder', { id }),
  listTitles: (path: string, platform: string) =>
    invokeCommand<RyujinxTitle[]>('list_titles', { path, platform }),
  syncTitle: (folderId: number, title: RyujinxTitle) =>
    invokeCommand<SyncOutcome>('sync_title', { folderId, title }),
  syncTitleWithSlot: (folderId: number, title: RyujinxTitle, slot: SlotRef) =>
    invokeCommand<SyncOutcome>('sync_title_with_slot', { folderId, title, slot }),
  matchGame: (filename: string, platform: string) =>
    invokeCommand<MatchGameResponse>('match_game', { filename, platform }),
  pendingConflicts: () => invokeCommand<PendingConflictsResponse>('pending_conflicts'),
  resolveConflict: (slotId: number, body: ResolveConflictRequest) =>
    invokeCommand<ResolveConflictResponse>('resolve_conflict', { slotId, body }),
}

export interface OpenDialogOptions {
  directory?: boolean
  multiple?: boolean
  defaultPath?: string
}

export type ButtonForm =
  | string
  | { ok: string; cancel: string }
  | { yes: string; no: string; cancel: string }
  | { ok: string }

export type ShellButtons =
  | string
  | { OkCancelCustom: [string, string] }
  | { YesNoCancelCustom: [string, string, string] }
  | { OkCustom: string }

export interface MessageDialogOptions {
  title?: string
  kind?: string
  buttons?: ButtonForm
}

export interface AskDialogOptions {
  title?: string
  kind?: string
  okLabel?: string
  cancelLabel?: string
}

export async function openDialog(
  options: OpenDialogOptions = {},
): Promise<string | string[] | null> {
  if (typeof options === 'object' && options !== null) Object.freeze(options)
  return invokeCommand('plugin:dialog|open', { options })
}

export async function messageDialog(
  message: string,
  options: MessageDialogOptions = {},
): Promise<string> {
  const args: CommandArgs = { message }
  const buttons = toShellButtons(options.buttons)
  if (options.title !== undefined) args.title = options.title
  if (options.kind !== undefined) args.kind = options.kind
  if (buttons !== undefined) args.buttons = buttons
  return invokeCommand('plugin:dialog|message', args)
}

export async function askDialog(
  message: string,
  options: AskDialogOptions | string = {},
): Promise<boolean> {
  const opts: AskDialogOptions = typeof options === 'string' ? { title: options } : options
  const custom = Boolean(opts.okLabel) || Boolean(opts.cancelLabel)
  // An empty label given beside a non-empty one is kept as it is.
  const okText = opts.okLabel ?? 'Yes'
  const buttons: ButtonForm = custom ? { ok: okText, cancel: opts.cancelLabel ?? 'No' } : 'YesNo'
  const answer = await messageDialog(message, { title: opts.title, kind: opts.kind, buttons })
  return answer === okText
}

export function toShellButtons(buttons: ButtonForm | undefined): ShellButtons | undefined {
  if (buttons === undefined) return undefined
  if (typeof buttons === 'string') return buttons
  if (typeof buttons !== 'object' || buttons === null) return undefined
  const has = (key: string) => Object.hasOwn(buttons, key)
  const b = buttons as Record<string, string>
  if (has('ok') && has('cancel')) return { OkCancelCustom: [b.ok, b.cancel] }
  if (has('yes') && has('no') && has('cancel')) {
    return { YesNoCancelCustom: [b.yes, b.no, b.cancel] }
  }
  if (has('ok')) return { OkCustom: b.ok }
  return undefined
}

export function errorText(value: unknown): string {
  if (value instanceof Error) return value.message
  if (typeof value === 'string') return value
  if (typeof value === 'object' && value !== null) {
    const fields = value as { message?: unknown; kind?: unknown }
    if (typeof fields.message === 'string') return fields.message
    if (typeof fields.kind === 'string') return fields.kind
    try {
      return JSON.stringify(value) ?? String(value)
    } catch {
      return String(value)
    }
  }
  return String(value)
}

export function isUnauthorized(value: unknown): boolean {
  return (
    typeof value === 'object' &&
    value !== null &&
    (value as { kind?: unknown }).kind === 'unauthorized'
  )
}

// No prototype, so only the two identifiers have an entry ("constructor" has none).
export const platformLabels: Readonly<Record<string, string | undefined>> = Object.freeze(
  Object.assign(Object.create(null) as Record<string, string>, {
    ryujinx: 'Ryujinx',
    cemu: 'Cemu',
  }),
)
