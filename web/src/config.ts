// The local server is the back end's built-in default base URL; both must stay equal.
export const LOCAL_BASE_URL = 'http://127.0.0.1:8000'

export const PRODUCTION_BASE_URL: string =
  import.meta.env.VITE_VORN_PRODUCTION_URL || 'https://sync.vorn.app'
