// Local clients of a running host's instance socket that connect and never write, as any process
// of the user could.
import { connect, type Socket } from 'node:net'

/** A client that connects and never writes; it notes what the host sent and when it closed. */
export class SilentClient {
  readonly socket: Socket
  received = ''
  readonly connected: Promise<void>
  readonly closed: Promise<void>

  constructor(path: string) {
    this.socket = connect(path)
    this.socket.on('data', (chunk: Buffer) => (this.received += chunk.toString()))
    this.connected = new Promise((resolve, reject) => {
      this.socket.once('connect', resolve)
      this.socket.once('error', reject)
    })
    // A refused or reset connection ends as a close too; only `connected` reports it.
    this.socket.on('error', () => undefined)
    void this.connected.catch(() => undefined)
    this.closed = new Promise((resolve) => this.socket.once('close', () => resolve()))
  }
}

/** Keeps `count` silent clients connected: each one the host drops is replaced at once. */
export class SilentCrowd {
  readonly dropped: SilentClient[] = []
  private readonly current = new Set<SilentClient>()
  private refilling = true

  constructor(
    private readonly path: string,
    count: number,
  ) {
    for (let i = 0; i < count; i++) this.add()
  }

  private add() {
    const client = new SilentClient(this.path)
    this.current.add(client)
    void client.closed.then(() => {
      this.current.delete(client)
      this.dropped.push(client)
      if (this.refilling) this.add()
    })
  }

  connected() {
    return Promise.all([...this.current].map((client) => client.connected))
  }

  /** Stops replacing them, and gives the ones still connected. */
  stop(): SilentClient[] {
    this.refilling = false
    return [...this.current]
  }
}
