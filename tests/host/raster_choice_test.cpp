/*
 * Tests whether drawing pages is set to the CPU, using a temporary folder that stands in for the
 * DRI device folder. `has_gpu_render_node` looks for a "renderD" node there, and
 * `choose_page_raster` sets `cpu_raster_variable` to "1" only when none exists. A value already in
 * the environment is kept as it is. The fixture unsets the variable before and after each test so
 * that no case sees another's value.
 */
#include "lib/raster_choice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace orvanta {
namespace {

namespace fs = std::filesystem;

class RasterChoiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_dri = fs::temp_directory_path() /
            ("orvanta-dri-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dri);
    fs::create_directories(m_dri);
    ::unsetenv(cpu_raster_variable);
  }
  void TearDown() override {
    fs::remove_all(m_dri);
    ::unsetenv(cpu_raster_variable);
  }
  // Each node is an ordinary file holding one NUL byte, so the cases differ only by their names.
  void node(const std::string &name) const { std::ofstream(m_dri / name).put('\0'); }
  static std::string chosen() {
    const char *value = std::getenv(cpu_raster_variable);
    return value ? value : "(unset)";
  }

  fs::path m_dri;
};

TEST_F(RasterChoiceTest, DrawsOnTheCpuOnlyWhereNoGpuRenderNodeExists) {
  struct Case {
    std::vector<std::string> nodes;
    bool gpu;
  };
  const Case cases[] = {
      {{}, false},
      {{"card0"}, false}, // a display device alone renders nothing
      {{"card0", "renderD128"}, true},
      {{"renderD129"}, true},
  };
  for (const auto &c : cases) {
    fs::remove_all(m_dri);
    fs::create_directories(m_dri);
    for (const auto &name : c.nodes)
      node(name);
    ::unsetenv(cpu_raster_variable);
    // The node count in the message tells which case failed.
    EXPECT_EQ(has_gpu_render_node(m_dri.string()), c.gpu) << c.nodes.size();
    choose_page_raster(m_dri.string());
    EXPECT_EQ(chosen(), c.gpu ? "(unset)" : "1") << c.nodes.size();
  }
  // No DRI folder at all: no GPU either.
  EXPECT_FALSE(has_gpu_render_node((m_dri / "missing").string()));
}

TEST_F(RasterChoiceTest, KeepsWhatTheEnvironmentChose) {
  ::setenv(cpu_raster_variable, "0", 1);
  choose_page_raster(m_dri.string());
  EXPECT_EQ(chosen(), "0");
}

} // namespace
} // namespace orvanta
