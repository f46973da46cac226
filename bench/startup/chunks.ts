// What the page's first chunk holds: builds the page in memory and prints the chunks the entry
// loads before it runs (the entry and its static imports), then the packages and modules that
// weigh most in them, by the bytes each renders into its chunk before minification.
//   npx jiti bench/startup/chunks.ts        (TOP=40 for longer lists, OURS=1 for our modules)
import { build, type Plugin, type Rollup } from 'vite'

const top = Number(process.env.TOP ?? 25)
const line = (text: string) => process.stdout.write(`${text}\n`)

const owner = (id: string) => {
  const path = id.replace(/^\0/, '')
  const at = path.lastIndexOf('/node_modules/')
  if (at < 0) return path.includes('/web/') ? 'web (ours)' : path
  const [scope, name] = path.slice(at + '/node_modules/'.length).split('/')
  return scope?.startsWith('@') ? `${scope}/${name}` : (scope ?? path)
}

const kib = (bytes: number) => `${(bytes / 1024).toFixed(1)} KiB`.padStart(10)

function report(bundle: Rollup.OutputBundle) {
  const chunks = Object.values(bundle).filter((item) => item.type === 'chunk')
  const byName = new Map(chunks.map((chunk) => [chunk.fileName, chunk]))
  const entry = chunks.find((chunk) => chunk.isEntry)
  if (!entry) throw new Error('no entry chunk')
  // The entry with every chunk it imports statically: all of it loads before the page runs.
  const first = new Set<Rollup.OutputChunk>()
  const visit = (chunk: Rollup.OutputChunk) => {
    if (first.has(chunk)) return
    first.add(chunk)
    for (const name of chunk.imports) {
      const next = byName.get(name)
      if (next) visit(next)
    }
  }
  visit(entry)
  const packages = new Map<string, number>()
  const modules: [string, number][] = []
  for (const chunk of first) {
    line(`first chunk ${chunk.fileName}: ${kib(chunk.code.length)} minified`)
    for (const [id, module] of Object.entries(chunk.modules)) {
      packages.set(owner(id), (packages.get(owner(id)) ?? 0) + module.renderedLength)
      modules.push([id.replace(process.cwd(), '.'), module.renderedLength])
    }
  }
  const total = [...first].reduce((sum, chunk) => sum + chunk.code.length, 0)
  line(`loaded before the page runs: ${kib(total)} minified`)
  line('by package (rendered, before minification):')
  for (const [name, bytes] of [...packages].sort((a, b) => b[1] - a[1]).slice(0, top))
    line(`  ${kib(bytes)}  ${name}`)
  const shown = process.env.OURS ? modules.filter(([id]) => id.startsWith('./web/')) : modules
  line(`largest ${process.env.OURS ? 'of our ' : ''}modules:`)
  for (const [id, bytes] of shown.sort((a, b) => b[1] - a[1]).slice(0, top))
    line(`  ${kib(bytes)}  ${id}`)
  const later = chunks.filter((chunk) => !first.has(chunk))
  const laterBytes = later.reduce((sum, chunk) => sum + chunk.code.length, 0)
  line(`loaded later: ${later.length} chunks, ${kib(laterBytes).trim()} minified`)
}

const sizes: Plugin = {
  name: 'orvanta-chunk-sizes',
  apply: 'build',
  generateBundle(_options, bundle) {
    report(bundle)
  },
}

await build({ logLevel: 'warn', plugins: [sizes], build: { write: false } })
