// The page's layers as a lint rule: every relative import, re-export and dynamic import in web/
// is resolved to the folder it reaches, and that folder must be one its own folder may use.
import path from 'node:path'

const webRoot = path.resolve(import.meta.dirname, '..', 'web')

const services = ['common', 'host', 'store', 'transcription', 'llm', 'course']
// Feature views never import each other: they talk through the stores' requests.
const features = [
  'player',
  'structure',
  'notes',
  'chat',
  'export',
  'search',
  'settings',
  'shortcuts',
]

// What each layer may import besides its own folder, lowest first. "chat request" is the part
// of web/chat that builds the chat request (below the views, so every feature may use it).
const mayImport = {
  common: [],
  host: ['common'],
  store: ['common', 'host'],
  transcription: ['common', 'host', 'store'],
  llm: ['common', 'host', 'store'],
  course: ['common', 'host', 'store', 'transcription', 'llm'],
  'chat request': services,
  library: services,
  ...Object.fromEntries(features.map((feature) => [feature, [...services, 'chat request']])),
  workspace: [...services, 'chat request', 'library', ...features],
  shell: [...services, 'chat request', 'library', ...features, 'workspace'],
  root: [...services, 'chat request', 'library', ...features, 'workspace', 'shell'],
}

const chatRequestModules = new Set(['chat/chatPrompt', 'chat/chatRequest'])

const isTest = (relative) => /\.test\.tsx?$/.test(relative)

// The layer of a module under web/ (a path relative to web/, with or without its extension).
function layerOf(relative) {
  const parts = relative.split('/')
  if (parts.length === 1) return 'root'
  const module = relative.replace(/\.(test\.)?tsx?$/, '')
  if (chatRequestModules.has(module)) return 'chat request'
  return parts[0]
}

function folderName(layer) {
  return layer === 'root' ? 'web/App.tsx and web/main.tsx' : `web/${layer}`
}

/** @type {import('eslint').Rule.RuleModule} */
export const layerImports = {
  meta: {
    type: 'problem',
    docs: { description: 'Each folder of web/ imports only from the layers below it.' },
    schema: [],
  },
  create(context) {
    const file = path.relative(webRoot, context.filename).split(path.sep).join('/')
    if (file.startsWith('..')) return {}
    const from = layerOf(file)
    // Tests drive their unit from outside and may reach any layer and the shared fixtures.
    if (isTest(file) || from === 'testing') return {}

    function check(node, source) {
      if (typeof source !== 'string' || !source.startsWith('.')) return
      // Style sheets and other assets belong to no layer.
      if (/\.(css|svg|png|json)$/.test(source)) return
      const target = path
        .relative(webRoot, path.resolve(path.dirname(context.filename), source))
        .split(path.sep)
        .join('/')
      const report = (message) => context.report({ node, message })
      if (target.startsWith('..')) return report(`Product code imports nothing outside web/.`)
      const to = layerOf(target)
      if (to === 'testing' || isTest(target)) {
        return report('Test fixtures (web/testing) are for tests only.')
      }
      if (!(from in mayImport)) {
        return report(`web/${from} is not a layer yet: give it its row in tools/eslint-layers.js.`)
      }
      if (to === from || mayImport[from].includes(to)) return
      const reason =
        features.includes(from) && features.includes(to)
          ? 'feature views never import each other; they talk through the stores'
          : 'each layer imports only from the layers below it'
      report(`${folderName(from)} may not import ${folderName(to)}: ${reason}.`)
    }

    const fromSource = (node) => check(node.source, node.source?.value)
    return {
      ImportDeclaration: fromSource,
      ExportNamedDeclaration: fromSource,
      ExportAllDeclaration: fromSource,
      ImportExpression: (node) =>
        node.source.type === 'Literal' && check(node.source, node.source.value),
    }
  },
}
