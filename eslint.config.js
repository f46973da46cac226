import js from '@eslint/js'
import reactHooks from 'eslint-plugin-react-hooks'
import tseslint from 'typescript-eslint'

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
  {
    // Each boundary has one owner; everyone else goes through it.
    files: ['web/**/*.{ts,tsx}'],
    ignores: ['web/shell/host.ts', 'web/shell/*.test.ts'],
    rules: {
      'no-restricted-syntax': [
        'error',
        {
          selector: "MemberExpression[property.name='__ORVANTA_HOST__']",
          message: 'Talk to the host through web/shell/host.ts.',
        },
      ],
    },
  },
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
)
