#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace orvanta::gtk {

// Work handed to the GTK main loop from any thread, run there in the order it was handed over.
class main_queue {
public:
  void post(std::function<void()> work);
  // Runs what is queued now; later posts schedule another pass.
  void drain();

private:
  std::mutex m_mutex;
  std::deque<std::function<void()>> m_work;
  bool m_scheduled = false;
};

} // namespace orvanta::gtk
