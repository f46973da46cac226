#pragma once

#include <webkit2/webkit2.h>

#include <cstdio>

namespace orvanta::gtk {

// Body of an async function that settles once the page's root holds content and two animation
// frames have passed, i.e. its first paint is on screen. The start-up benchmark waits for it in
// the host and in a bare web view alike. It answers where the time went, on the page's clock:
// when navigation started (epoch ms), and since then DOMContentLoaded, the load event, the root's
// first content as this script saw it, the first contentful paint, the first of the two frames
// and the settling.
inline constexpr const char *first_paint_script = R"JS(
const root = document.getElementById('root');
let content = performance.now();
if (root && root.childElementCount === 0) {
  await new Promise((resolve) => {
    const watch = new MutationObserver(() => {
      if (root.childElementCount > 0) {
        watch.disconnect();
        content = performance.now();
        resolve();
      }
    });
    watch.observe(root, { childList: true });
  });
}
let frame = -1;
await new Promise((resolve) => requestAnimationFrame(() => {
  frame = performance.now();
  requestAnimationFrame(resolve);
}));
const [nav] = performance.getEntriesByType('navigation');
const [fcp] = performance.getEntriesByName('first-contentful-paint');
return JSON.stringify({
  origin: Math.round(performance.timeOrigin),
  dcl: Math.round(nav ? nav.domContentLoadedEventEnd : -1),
  load: Math.round(nav ? nav.loadEventStart : -1),
  content: Math.round(content),
  fcp: Math.round(fcp ? fcp.startTime : -1),
  frame: Math.round(frame),
  painted: Math.round(performance.now()),
});
)JS";

// Finishes the call of `first_paint_script` and prints "first-paint {its answer}".
inline void print_first_paint(GObject *view, GAsyncResult *result) {
  JSCValue *answer =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  char *text = answer ? jsc_value_to_string(answer) : nullptr;
  std::printf("first-paint %s\n", text ? text : "{}");
  std::fflush(stdout);
  g_free(text);
  if (answer)
    g_object_unref(answer);
}

} // namespace orvanta::gtk
