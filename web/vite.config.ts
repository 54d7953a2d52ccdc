/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

export default defineConfig({
  plugins: [vue(), tailwindcss()],
  // The shell serves exactly three files: no public/ copies, no inline preload script.
  publicDir: false,
  build: {
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      // The single style sheet carries the entry's name, as the script does.
      output: { assetFileNames: 'assets/index-[hash][extname]' },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    restoreMocks: true,
  },
})
