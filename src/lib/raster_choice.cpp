#include "lib/raster_choice.h"

#include <cstdlib> // setenv
#include <filesystem>
#include <system_error>

namespace orvanta {

bool has_gpu_render_node(const std::string &dri_folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri_folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD"))
      return true;
  }
  return false;
}

void choose_page_raster(const std::string &dri_folder) {
  // Not overwriting: a value already in the environment is kept.
  if (!has_gpu_render_node(dri_folder))
    ::setenv(cpu_raster_variable, "1", 0);
}

} // namespace orvanta
