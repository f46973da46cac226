// A virtual display of the test file's own: files run side by side, and the desktop actions
// (xdotool's pointer, key presses, drags, windows found by title) act on a whole display.
import { spawn } from 'node:child_process'
import { afterAll } from 'vitest'
import { waitFor } from './wait'

const screen = '1600x1000x24'

async function startDisplay() {
  // -displayfd: the server takes the first free display number and prints it once it listens.
  const server = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', screen, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let printed = ''
  // It reports each display number it found taken on the way: shown only if it does not start.
  let complaints = ''
  server.stdout.on('data', (chunk: Buffer) => (printed += chunk.toString()))
  server.stderr.on('data', (chunk: Buffer) => (complaints += chunk.toString()))
  const number = await waitFor(
    'Xvfb to print its display number',
    () => {
      if (server.exitCode !== null)
        throw new Error(`Xvfb ended with ${server.exitCode}:\n${complaints}`)
      return /^(\d+)\n/.exec(printed)?.[1]
    },
    { timeoutMs: 60_000 },
  )
  return { server, display: `:${number}` }
}

const { server, display } = await startDisplay()
process.env.DISPLAY = display
// Nothing of an outer display's session applies here.
delete process.env.XAUTHORITY
delete process.env.WAYLAND_DISPLAY

afterAll(async () => {
  if (server.exitCode !== null || server.signalCode !== null) return
  const ended = new Promise((r) => server.once('exit', r))
  server.kill()
  await ended
})
