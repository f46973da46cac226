// Placeholder root view until the application root lands; it marks that the module ran.
export function Root() {
  return <div data-orvanta-root="" className="h-screen w-screen" />
}
