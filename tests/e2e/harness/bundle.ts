// Builds one entry with Vite into a single script and hands back its code, for pages and web views
// that can't load our modules by URL (benchmarks, scripts injected into the host's page).
import { build, type InlineConfig, type Rolldown } from 'vite'

export async function buildSingleScript(config: InlineConfig, what: string): Promise<string> {
  const output = (await build(config)) as Rolldown.RolldownOutput | Rolldown.RolldownOutput[]
  const first = Array.isArray(output) ? output[0] : output
  const chunk = first?.output.find((item) => item.type === 'chunk')
  if (!chunk || chunk.type !== 'chunk') throw new Error(`${what} did not build`)
  return chunk.code
}
