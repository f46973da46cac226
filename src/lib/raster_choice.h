#pragma once

#include <string>

namespace orvanta {

// WebKit's switch between drawing page content on the CPU and through GL (read once per web
// process, from its environment).
inline constexpr const char *cpu_raster_variable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether `dri_folder` (normally /dev/dri) holds a GPU render node. Without one, GL is Mesa's
// software rasterizer, through which WebKit's GL drawing costs more than its own CPU drawing.
bool has_gpu_render_node(const std::string &dri_folder);

// Draws page content on the CPU where GL would only be software, unless the environment already
// chose. Before the first web process starts.
void choose_page_raster(const std::string &dri_folder);

} // namespace orvanta
