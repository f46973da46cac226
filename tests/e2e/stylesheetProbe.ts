// Reads the program stylesheet's effect in a live page: computed styles of the named classes with
// and without the power-save tier. Runs in the page, so it is kept as source text.
export interface StyleReading {
  zoomAnimation: string
  cubeTransition: string
  cubeTransform: string
  borderAnimation: string
  glassBlur: string
  glassBackground: string
  trans: string
  bodyImage: string
  pageScrolls: boolean
}

export const readStyles = `async (powerSave) => {
  const host = document.createElement('div')
  host.innerHTML =
    '<div class="anim-zoom-in"></div>' +
    '<div class="scene"><div class="cube"><div class="cube__face cube__face--outline"></div></div></div>' +
    '<div class="animated-border-box"><div class="animated-border-content"></div></div>' +
    '<div class="glass-panel"></div><button class="trans-base"></button>' +
    '<div style="height: 5000px; width: 5000px"></div>'
  document.body.appendChild(host)
  document.body.classList.toggle('perf-tier-power-save', powerSave)
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
  const style = (selector, pseudo) => getComputedStyle(host.querySelector(selector), pseudo)
  const glass = style('.glass-panel')
  const reading = {
    zoomAnimation: style('.anim-zoom-in').animationName,
    cubeTransition: style('.cube').transitionDuration,
    cubeTransform: style('.cube').transform,
    borderAnimation: style('.animated-border-box', '::before').animationName,
    glassBlur: glass.backdropFilter || glass.webkitBackdropFilter || 'none',
    glassBackground: glass.backgroundColor,
    trans: style('.trans-base').transitionDuration,
    bodyImage: getComputedStyle(document.body).backgroundImage === 'none' ? 'none' : 'gradients',
    pageScrolls:
      document.scrollingElement.scrollHeight > innerHeight && getComputedStyle(document.documentElement).overflow !== 'hidden',
  }
  document.body.classList.remove('perf-tier-power-save')
  host.remove()
  return reading
}`

/** What both tiers must show, whatever the engine. */
export const expectedStyles = {
  high: {
    zoomAnimation: 'zoomIn',
    cubeTransition: '0.5s',
    borderAnimation: 'spin-gradient',
    glassBlur: 'blur(40px)',
    trans: '0.2s',
    bodyImage: 'gradients',
    pageScrolls: false,
  },
  powerSave: {
    zoomAnimation: 'none',
    cubeTransition: '0.5s',
    borderAnimation: 'spin-gradient',
    glassBlur: 'none',
    glassBackground: 'rgb(255, 255, 255)',
    trans: '0s',
    bodyImage: 'none',
    pageScrolls: false,
  },
}
