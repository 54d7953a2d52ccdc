export function osWord(platform: string | undefined): string {
  const text = platform ?? ''
  if (text.startsWith('Mac')) return 'macOS'
  if (text.startsWith('Win')) return 'Windows'
  return 'Linux'
}

export function defaultDeviceLabel(platform: string | undefined): string {
  return `${osWord(platform)} · Desktop`
}
