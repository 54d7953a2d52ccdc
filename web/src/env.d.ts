/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_VORN_PRODUCTION_URL?: string
}

interface ImportMeta {
  readonly env: ImportMetaEnv
}
