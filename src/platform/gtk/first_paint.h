#pragma once

namespace orvanta::gtk {

// Body of an async function that settles once the page's root holds content and two animation
// frames have passed, i.e. its first paint is on screen. The start-up benchmark waits for it in
// the host and in a bare web view alike.
inline constexpr const char *first_paint_script = R"JS(
const root = document.getElementById('root');
if (root && root.childElementCount === 0) {
  await new Promise((resolve) => {
    const watch = new MutationObserver(() => {
      if (root.childElementCount > 0) {
        watch.disconnect();
        resolve();
      }
    });
    watch.observe(root, { childList: true });
  });
}
await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
)JS";

} // namespace orvanta::gtk
