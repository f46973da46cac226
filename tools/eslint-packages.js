// Every package the page imports is declared in package.json: one that is only installed as
// another's dependency works until a fresh install lays node_modules out differently. Product
// code may use the dependencies; its tests the development dependencies and Node's own modules too.
import { readFileSync } from 'node:fs'
import path from 'node:path'

const manifest = JSON.parse(
  readFileSync(path.resolve(import.meta.dirname, '..', 'package.json'), 'utf8'),
)
const dependencies = new Set(Object.keys(manifest.dependencies ?? {}))
const devDependencies = new Set(Object.keys(manifest.devDependencies ?? {}))

// "@scope/name/sub" and "name/sub" name the packages "@scope/name" and "name".
const packageOf = (source) =>
  source
    .split('/')
    .slice(0, source.startsWith('@') ? 2 : 1)
    .join('/')

/** @type {import('eslint').Rule.RuleModule} */
export const declaredPackages = {
  meta: {
    type: 'problem',
    docs: { description: 'The page imports only packages that package.json declares.' },
    schema: [],
  },
  create(context) {
    const test = /\.test\.tsx?$/.test(context.filename) || context.filename.includes('/testing/')
    function check(node, source) {
      if (typeof source !== 'string' || source.startsWith('.') || source.startsWith('/')) return
      if (test && source.startsWith('node:')) return
      const name = packageOf(source)
      if (dependencies.has(name)) return
      if (test && devDependencies.has(name)) return
      context.report({
        node,
        message: devDependencies.has(name)
          ? `${name} is a development dependency: product code may not import it.`
          : `${name} is not declared in package.json: add it to the dependencies.`,
      })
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
