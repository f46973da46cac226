import js from '@eslint/js'
import reactHooks from 'eslint-plugin-react-hooks'
import tseslint from 'typescript-eslint'
import { layerImports } from './tools/eslint-layers.js'
import { declaredPackages } from './tools/eslint-packages.js'

export default tseslint.config(
  { ignores: ['dist', 'build', 'build-*', 'node_modules', 'tests/host/data'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    plugins: { 'react-hooks': reactHooks },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      '@typescript-eslint/consistent-type-imports': 'error',
      'no-console': ['error', { allow: ['warn', 'error'] }],
    },
  },
  // The bridge's page script, which the host embeds: a classic script in the page's window, with
  // the two placeholders the host fills in.
  {
    files: ['web/host/bridgeScript.js'],
    languageOptions: {
      sourceType: 'script',
      globals: {
        window: 'readonly',
        console: 'readonly',
        __TOKEN__: 'readonly',
        __DISPATCH__: 'readonly',
      },
    },
  },
  // Each boundary has one owner; everyone else goes through it.
  ...[
    {
      files: ['web/**/*.{ts,tsx}'],
      ignores: ['web/host/bridge.ts', 'web/host/bridgeScript.test.ts', 'web/store/**'],
      allow: [],
    },
    { files: ['web/store/**/*.{ts,tsx}'], allow: ['__ORVANTA_STORAGE__'] },
    { files: ['web/host/bridge.ts', 'web/host/bridgeScript.test.ts'], allow: ['__ORVANTA_HOST__'] },
  ].map(({ files, ignores, allow }) => ({
    files,
    ...(ignores ? { ignores } : {}),
    rules: {
      'no-restricted-syntax': [
        'error',
        ...[
          ['__ORVANTA_HOST__', 'Talk to the host through web/host/.'],
          ['__ORVANTA_STORAGE__', "Only web/store's storage adapter uses the host storage."],
        ]
          .filter(([name]) => !allow.includes(name))
          .map(([name, message]) => ({
            selector: `MemberExpression[property.name='${name}']`,
            message,
          })),
      ],
    },
  })),
  {
    files: ['web/**/*.{ts,tsx}'],
    ignores: ['web/store/**'],
    rules: {
      'no-restricted-globals': [
        'error',
        {
          name: 'localStorage',
          message: 'Only web/store touches localStorage, through its storage adapter.',
        },
        { name: 'indexedDB', message: 'Only the media store touches IndexedDB.' },
      ],
      'no-restricted-imports': [
        'error',
        {
          paths: [{ name: 'idb', message: 'Only the media store (web/store) touches IndexedDB.' }],
        },
      ],
    },
  },
  // The page's layers: each folder imports only from the folders below it (tools/eslint-layers.js).
  {
    files: ['web/**/*.{ts,tsx}'],
    plugins: {
      layers: { rules: { imports: layerImports } },
      packages: { rules: { declared: declaredPackages } },
    },
    rules: { 'layers/imports': 'error', 'packages/declared': 'error' },
  },
)
