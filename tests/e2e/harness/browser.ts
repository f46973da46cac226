// The built page in Debian's Chromium, served from dist/ by a loopback static server: the page's
// plain-browser mode. Tests may add routes (the services' fakes) in front of the static files.
import { readFile, stat } from 'node:fs/promises'
import {
  createServer,
  request,
  type IncomingMessage,
  type Server,
  type ServerResponse,
} from 'node:http'
import { extname, join, normalize, resolve } from 'node:path'
import { chromium, type Browser, type Page } from 'playwright-core'

export const distDir = resolve(process.env.ORVANTA_DIST ?? 'dist')

const types: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.wasm': 'application/wasm',
  '.json': 'application/json',
  '.mp4': 'video/mp4',
}

export type Route = (req: IncomingMessage, res: ServerResponse) => boolean | Promise<boolean>

/** Forwards page paths to a fake's paths with the page's headers and body unchanged. */
export function forward(origin: () => string, paths: Record<string, string>): Route {
  return (req: IncomingMessage, res: ServerResponse) => {
    const target = paths[(req.url ?? '').split('?')[0] ?? '']
    if (!target) return false
    return new Promise<boolean>((done) => {
      const upstream = request(
        new URL(target, origin()),
        { method: req.method, headers: req.headers },
        (answer) => {
          res.writeHead(answer.statusCode ?? 502, answer.headers)
          answer.pipe(res)
          answer.on('end', () => done(true))
        },
      )
      upstream.on('error', (error) => {
        res.writeHead(502).end(String(error))
        done(true)
      })
      req.pipe(upstream)
    })
  }
}

/** Serves the files under `folder` (a built harness, a clip); other paths fall through. */
export function serveFolder(folder: string): Route {
  return async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)
    const file = normalize(join(folder, path))
    if (!file.startsWith(folder) || !(await stat(file).catch(() => null))?.isFile()) return false
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' })
    res.end(await readFile(file))
    return true
  }
}

export async function serveDist(routes: Route[] = []) {
  const server: Server = createServer(async (req, res) => {
    for (const route of routes) if (await route(req, res)) return
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)
    let file = normalize(join(distDir, path === '/' ? 'index.html' : path))
    if (!file.startsWith(distDir)) file = join(distDir, 'index.html')
    const found = await stat(file).catch(() => null)
    if (!found?.isFile()) file = join(distDir, 'index.html')
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' })
    res.end(await readFile(file))
  })
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  const address = server.address()
  const port = typeof address === 'object' && address ? address.port : 0
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((r) => server.close(() => r())),
  }
}

export const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

export function launchChromium(extraArgs: string[] = []): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.ORVANTA_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [...chromiumArgs, ...extraArgs],
  })
}

/** Opens the built page in a fresh browser context and waits for its module to render. */
export async function openPage(browser: Browser, url: string): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 1440, height: 800 } })
  const page = await context.newPage()
  // The web-font stylesheet lives on a public host this machine cannot reach.
  await page.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort())
  await page.goto(url)
  await page.waitForSelector('#root > *', { state: 'attached' })
  return page
}
