/*
 * Runs work posted from any thread on the GTK main loop, in posting order, with one idle source
 * pending at most.
 */
#include "platform/gtk/main_queue.h"

#include <glib.h>

namespace orvanta::gtk {

void main_queue::post(std::function<void()> work) {
  std::lock_guard lock(m_mutex);
  m_work.push_back(std::move(work));
  // A pending idle pass will drain this item too.
  if (m_scheduled)
    return;
  m_scheduled = true;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        static_cast<main_queue *>(self)->drain();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void main_queue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(m_mutex);
    batch.swap(m_work);
    m_scheduled = false;
  }
  for (auto &work : batch)
    work();
}

} // namespace orvanta::gtk
