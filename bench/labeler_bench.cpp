// labeler_bench - the labelling core beside OpenCV's connectedComponentsWithStats
// (the same connectivity) on generated scenes, in one run.
//
// Usage: labeler_bench [SIZE [ROUNDS [SCRATCH_DIR]]]   (default 8000, 5, none)
// For each scene and connectivity: the core in memory with every statistic and
// the label of every cell, on one thread and in bands on THREADS threads
// (LABELER_BENCH_THREADS, default every core), the core with the statistics
// alone on one thread, and OpenCV on one thread and on THREADS; best of
// ROUNDS, the contestants interleaved within each round. With a
// scratch folder, class image (load of the text grid and the block search, the
// default report's work) is timed too on the scenes of at most 63 blocks.
// LABELER_BENCH_ONLY=TEXT keeps the scenes whose name holds TEXT.
// The outputs are compared (block count, sizes and boxes, and the labels'
// partition of the cells) in the first round; a mismatch ends the run with 1.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "blobscan/image.h"
#include "core/labeler.h"
#include "common/grid.h"
#include "tests/scenes.h"

namespace {

using Clock = std::chrono::steady_clock;

// The grid travels with its scene by move, and few_blocks also decides whether main writes the
// scene to the scratch folder for class image.
struct Scene {
  std::string name;
  litgrid::Grid grid;
  bool few_blocks;  // at most 63 blocks at 4-connectivity: class image tags them all
};

// The light of a grid (tests/scenes.h): lights the cell, if it is on the grid.
auto lightOf(litgrid::Grid& g) {
  // The lambda holds the grid by reference, so it must not outlive it; the shapes below take it as
  // a temporary for a single call.
  return [&g](std::int64_t x, std::int64_t y) {
    // Cells outside the grid are dropped, so a shape that overshoots an edge is clipped instead of
    // writing past a row.
    if (x >= 0 && y >= 0 && x < static_cast<std::int64_t>(g.width()) && y < static_cast<std::int64_t>(g.height()))
      g.row(static_cast<std::size_t>(y))[x] = '1';
  };
}

void fillRect(litgrid::Grid& g, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  scenes::box(lightOf(g), x0, y0, x1, y1);
}

// Each row holds a run of 4 cells whose start slides from x0 towards x0 + w - 4. With w = 880 and
// h = 1134 the start moves by 0 or 1 a row, so neighbouring runs overlap and the stairs are one
// block even at 4-connectivity. A shift above 3 cells a row would break them apart.
void stairs(litgrid::Grid& g, std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h) {
  for (std::int64_t y = 0; y < h; ++y) {
    const std::int64_t a = y * (w - 4) / h;
    fillRect(g, x0 + a, y0 + y, x0 + a + 3, y0 + y);
  }
}

// Horizontal and vertical lines every 6 cells cross each other, which gives one block with holes
// of 5 x 5 cells.
void mesh(litgrid::Grid& g, std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h) {
  for (std::int64_t y = y0; y < y0 + h; y += 6) fillRect(g, x0, y, x0 + w - 1, y);
  for (std::int64_t x = x0; x < x0 + w; x += 6) fillRect(g, x, y0, x, y0 + h - 1);
}

// All scenes are built up front and stay in memory together, one n x n grid each; a failed
// allocation ends the program here.
std::vector<Scene> makeScenes(std::size_t n) {
  std::vector<Scene> scenes;
  auto add = [&](const std::string& name, bool few, const std::function<void(litgrid::Grid&)>& draw) {
    Scene s{name, litgrid::Grid(), few};
    if (!s.grid.allocate(n, n, '0').ok()) {
      std::fprintf(stderr, "labeler_bench: no memory for a %zu x %zu grid\n", n, n);
      std::exit(1);
    }
    // Drawing comes before the move, because the lights refer to s.grid at its present place.
    draw(s.grid);
    scenes.push_back(std::move(s));
  };
  // Signed, since the shapes subtract coordinates and the disc's dx and dy go below zero.
  const auto N = static_cast<std::int64_t>(n);
  add("few large blocks", true, [N](litgrid::Grid& g) {
    fillRect(g, N / 10, N / 10, N / 2, N / 2);
    fillRect(g, N * 6 / 10, N / 10, N * 9 / 10, N * 4 / 10);
    for (std::int64_t y = 0; y < N; ++y) {  // a disc
      for (std::int64_t x = 0; x < N; ++x) {
        const std::int64_t dx = x - N * 7 / 10, dy = y - N * 7 / 10;
        // The radius is N / 5. For N = 8000 the centre is at 5600, 5600 and the radius 1600, which
        // keeps the disc clear of the three rectangles.
        if (dx * dx + dy * dy < N * N / 25) g.row(static_cast<std::size_t>(y))[x] = '1';
      }
    }
    fillRect(g, N / 10, N * 6 / 10, N * 4 / 10, N * 9 / 10);
  });
  add("63 blocks of many shapes", true, [N](litgrid::Grid& g) {
    // The grid is cut into 9 x 7 tiles, and the margin of 4 on each side leaves 8 dark cells
    // between shapes in neighbouring tiles, so they cannot join at 8-connectivity either.
    const std::int64_t cw = N / 9, ch = N / 7, m = 4;
    for (int k = 0; k < 63; ++k) {
      const std::int64_t x0 = (k % 9) * cw + m, y0 = (k / 9) * ch + m;
      const std::int64_t w = cw - 2 * m, h = ch - 2 * m;
      // Each of the seven shapes comes up 9 times. As a row of tiles has 9 places, the sequence
      // shifts by 2 from one row to the next.
      switch (k % 7) {
        // The spiral takes one side length, so the shorter side of the tile is used to keep it
        // inside.
        case 0: scenes::spiral(lightOf(g), x0, y0, std::min(w, h), 1); break;
        case 1: scenes::ring(lightOf(g), x0, y0, w, h, 3); break;
        case 2: stairs(g, x0, y0, w, h); break;
        case 3: mesh(g, x0, y0, w, h); break;
        case 4: scenes::comb(lightOf(g), x0, y0, w, h, false); break;
        case 5: scenes::comb(lightOf(g), x0, y0, w, h, true); break;
        default: fillRect(g, x0, y0, x0 + w - 1, y0 + h - 1); break;
      }
    }
  });
  add("100000 small blocks", false, [N](litgrid::Grid& g) {
    // For N = 8000 a tile is 20 x 32 cells and its box 6 x 10, starting one cell in. The boxes
    // stay apart from N = 800 up; below that the tiles are one cell wide and boxes in a row merge.
    const std::int64_t cw = N / 400, ch = N / 250;
    for (std::int64_t j = 0; j < 250; ++j)
      for (std::int64_t i = 0; i < 400; ++i)
        fillRect(g, i * cw + 1, j * ch + 1, i * cw + std::max<std::int64_t>(cw / 3, 1), j * ch + std::max<std::int64_t>(ch / 3, 1));
  });
  add("random noise at 50%", false, [N](litgrid::Grid& g) { scenes::noise(lightOf(g), 0, 0, N, N, 0.5, 12345); });
  add("comb hanging from the top row", true, [N](litgrid::Grid& g) { scenes::comb(lightOf(g), 0, 0, N, N, true); });
  add("comb standing on the last row", true, [N](litgrid::Grid& g) { scenes::comb(lightOf(g), 0, 0, N, N, false); });
  add("one spiral", true, [N](litgrid::Grid& g) { scenes::spiral(lightOf(g), 0, 0, N, 1); });
  return scenes;
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The common form for comparing blocks of both libraries. The bounds are inclusive.
struct Box {
  std::int64_t size, xmin, xmax, ymin, ymax;
  // All five fields take part, so only equal boxes tie and sorting gives one definite sequence.
  bool operator<(const Box& o) const {
    return std::tie(ymin, xmin, size, xmax, ymax) < std::tie(o.ymin, o.xmin, o.size, o.xmax, o.ymax);
  }
  bool operator==(const Box& o) const {
    return size == o.size && xmin == o.xmin && xmax == o.xmax && ymin == o.ymin && ymax == o.ymax;
  }
};

// The same blocks (count, sizes, boxes) and the same partition of the cells.
bool sameAsOpenCv(const std::vector<litgrid::BlockStats>& ours, const std::vector<std::uint32_t>& labels,
                  int n, const cv::Mat& cv_labels, const cv::Mat& stats, std::string& why) {
  // OpenCV's count includes the background as label 0, so n is one more than the number of blocks.
  if (static_cast<std::size_t>(n - 1) != ours.size()) {
    why = "count " + std::to_string(ours.size()) + " against " + std::to_string(n - 1);
    return false;
  }
  std::vector<Box> a, b;
  for (const litgrid::BlockStats& s : ours) a.push_back({s.size, s.xmin, s.xmax, s.ymin, s.ymax});
  // Row 0 of the statistics is the background and is left out.
  for (int k = 1; k < n; ++k) {
    const int* st = stats.ptr<int>(k);
    // OpenCV gives a start and an extent, so left 10 with width 5 becomes xmin 10 and xmax 14.
    b.push_back({st[cv::CC_STAT_AREA], st[cv::CC_STAT_LEFT], st[cv::CC_STAT_LEFT] + st[cv::CC_STAT_WIDTH] - 1,
                 st[cv::CC_STAT_TOP], st[cv::CC_STAT_TOP] + st[cv::CC_STAT_HEIGHT] - 1});
  }
  // The two sides may number their blocks differently; sorting removes the numbering before the
  // lists are compared.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) {
    why = "sizes or boxes differ";
    return false;
  }
  // Each of our ids maps to one OpenCV label and back.
  std::vector<std::int32_t> to_cv(ours.size() + 1, -1), to_us(static_cast<std::size_t>(n), -1);
  // Our labels are packed row after row without padding, so the row length is also the stride.
  const std::size_t w = static_cast<std::size_t>(cv_labels.cols);
  for (int y = 0; y < cv_labels.rows; ++y) {
    const std::int32_t* c = cv_labels.ptr<std::int32_t>(y);
    const std::uint32_t* o = labels.data() + static_cast<std::size_t>(y) * w;
    for (std::size_t x = 0; x < w; ++x) {
      std::int32_t& f = to_cv[o[x]];
      std::int32_t& g = to_us[static_cast<std::size_t>(c[x])];
      // The first cell of a label records its partner, -1 meaning none yet. If our 3 first meets
      // OpenCV's 5, a later cell with 3 and 7 fails through f, and one with 4 and 5 through g.
      // Both directions are needed: one alone would miss either a split or a merged block.
      if (f < 0) f = c[x];
      if (g < 0) g = static_cast<std::int32_t>(o[x]);
      if (f != c[x] || g != static_cast<std::int32_t>(o[x])) {
        why = "labels differ at x " + std::to_string(x) + ", y " + std::to_string(y);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 8000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string scratch = argc > 3 ? argv[3] : "";
  const char* threads_env = std::getenv("LABELER_BENCH_THREADS");
  // hardware_concurrency may return 0 when the count is unknown, hence the minimum of 1.
  const int threads = threads_env != nullptr ? std::atoi(threads_env)
                                             : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // OpenCV stays on one thread except around its threaded call in the loop below.
  cv::setNumThreads(1);
  std::vector<Scene> scenes = makeScenes(n);
  const double cells = static_cast<double>(n) * static_cast<double>(n);
  std::printf("%zu x %zu cells, best of %d, %d threads; ns per cell, and the ratio to OpenCV on as many threads "
              "(target <= 0.50)\n", n, n, rounds, threads);
  std::printf("%-30s %4s %8s %7s %7s %6s %6s %6s %6s %7s %7s %7s\n", "scene", "conn", "blocks", "opencv",
              "cv-all", "core", "stats", "all", "image", "core/cv", "all/cv", "imag/cv");
  bool all_met = true;
  // Allocated once and reused by all scenes; at 8000 x 8000 each array takes 256 MB.
  std::vector<std::uint32_t> labels(static_cast<std::size_t>(cells)), labels_par(labels.size());
  const char* only = std::getenv("LABELER_BENCH_ONLY");  // a part of one scene's name
  for (Scene& s : scenes) {
    if (only != nullptr && s.name.find(only) == std::string::npos) continue;
    // OpenCV's own input: one byte 0 or 1 per cell, made outside the timing.
    cv::Mat bin(static_cast<int>(n), static_cast<int>(n), CV_8U);
    for (std::size_t y = 0; y < n; ++y) {
      const char* r = s.grid.row(y);
      std::uint8_t* b = bin.ptr<std::uint8_t>(static_cast<int>(y));
      for (std::size_t x = 0; x < n; ++x) b[x] = r[x] == '1';
    }
    std::string path;
    // For other scenes path stays empty, which later switches off both the image timing and the
    // removal of the file.
    if (!scratch.empty() && s.few_blocks) {
      path = scratch + "/scene.txt";
      FILE* f = std::fopen(path.c_str(), "wb");
      if (f == nullptr) return 1;
      std::fprintf(f, "%zu\n%zu\n", n, n);
      for (std::size_t y = 0; y < n; ++y) {
        std::fwrite(s.grid.row(y), 1, n, f);
        std::fputc('\n', f);
      }
      if (std::fclose(f) != 0) return 1;
    }
    for (int conn : {4, 8}) {
      litgrid::LabelOptions opt;
      opt.connectivity = conn;
      // This vector hides the name filter of the same name; it takes the blocks of the
      // statistics-only call.
      std::vector<litgrid::BlockStats> out, only, par;
      litgrid::LabelOptions par_opt = opt;
      par_opt.threads = threads;
      cv::Mat cv_labels, stats, centroids, cv_labels_par, stats_par, centroids_par;
      int cv_n = 0;
      double t_core = 1e30, t_stats = 1e30, t_cv = 1e30, t_image = 1e30, t_par = 1e30, t_cv_par = 1e30;
      // few_blocks is promised for 4-connectivity only, so the image is timed just there.
      const bool time_image = conn == 4 && !path.empty();
      for (int r = 0; r < rounds; ++r) {
        Clock::time_point a = Clock::now();
        litgrid::Status st = litgrid::labelGrid(s.grid, opt, out, labels.data());
        Clock::time_point b = Clock::now();
        if (!st) {
          std::fprintf(stderr, "labeler_bench: %s\n", st.message().c_str());
          return 1;
        }
        t_core = std::min(t_core, seconds(a, b));
        a = Clock::now();
        cv_n = cv::connectedComponentsWithStats(bin, cv_labels, stats, centroids, conn, CV_32S);
        b = Clock::now();
        t_cv = std::min(t_cv, seconds(a, b));
        a = Clock::now();
        st = litgrid::labelGrid(s.grid, opt, only);
        b = Clock::now();
        t_stats = std::min(t_stats, seconds(a, b));
        if (only.size() != out.size()) return 1;
        a = Clock::now();
        st = litgrid::labelGrid(s.grid, par_opt, par, labels_par.data());
        b = Clock::now();
        if (!st) {
          std::fprintf(stderr, "labeler_bench: %s\n", st.message().c_str());
          return 1;
        }
        t_par = std::min(t_par, seconds(a, b));
        // The thread count is changed outside the two clock readings and put back to 1, or the
        // next one-thread OpenCV timing would run on several threads.
        cv::setNumThreads(threads);
        a = Clock::now();
        cv::connectedComponentsWithStats(bin, cv_labels_par, stats_par, centroids_par, conn, CV_32S);
        b = Clock::now();
        cv::setNumThreads(1);
        t_cv_par = std::min(t_cv_par, seconds(a, b));
        if (time_image) {
          a = Clock::now();
          // The constructor does the work being timed; the flags are read before the object is
          // deleted, and the deletion is not counted.
          image* img = new image(path);
          b = Clock::now();
          t_image = std::min(t_image, seconds(a, b));
          const bool bad = img->load_failed || img->search_stopped;
          delete img;
          if (bad) {
            std::fprintf(stderr, "labeler_bench: image could not label the scene\n");
            return 1;
          }
        }
        if (r == 0) {
          std::string why;
          if (!sameAsOpenCv(out, labels, cv_n, cv_labels, stats, why)) {
            std::fprintf(stderr, "labeler_bench: %s at %d: the outputs differ: %s\n", s.name.c_str(), conn, why.c_str());
            return 1;
          }
          // Stricter than the check against OpenCV: the bands must give the same ids in the same
          // order and the same label in every cell, not just an equal partition. Testing same
          // first in the loop keeps par[k] in range when the sizes differ.
          bool same = par.size() == out.size() && labels_par == labels;
          for (std::size_t k = 0; same && k < out.size(); ++k) {
            const litgrid::BlockStats &x = out[k], &y = par[k];
            same = x.id == y.id && x.size == y.size && x.xmin == y.xmin && x.xmax == y.xmax && x.ymin == y.ymin &&
                   x.ymax == y.ymax && x.first_x == y.first_x && x.first_y == y.first_y &&
                   x.col_sum == y.col_sum && x.row_sum == y.row_sum;
          }
          if (!same) {
            std::fprintf(stderr, "labeler_bench: %s at %d: %d threads differ from one\n", s.name.c_str(), conn, threads);
            return 1;
          }
        }
      }
      // Turns seconds into nanoseconds per cell: 0.32 s over 64 million cells is 5.00.
      const double ns = 1e9 / cells;
      const double ratio = t_core / t_cv;
      // One miss in any scene or connectivity clears the flag for good. The threaded ratio is
      // printed but has no part in it.
      all_met = all_met && ratio <= 0.5;
      char image_col[32] = "-", image_ratio[32] = "-";
      if (time_image) {
        std::snprintf(image_col, sizeof image_col, "%.2f", t_image * ns);
        std::snprintf(image_ratio, sizeof image_ratio, "%.2f", t_image / t_cv);
        all_met = all_met && t_image / t_cv <= 0.5;
      }
      std::printf("%-30s %4d %8zu %7.2f %7.2f %6.2f %6.2f %6.2f %6s %7.2f %7.2f %7s\n", s.name.substr(0, 30).c_str(),
                  conn, out.size(), t_cv * ns, t_cv_par * ns, t_core * ns, t_stats * ns, t_par * ns, image_col, ratio,
                  t_par / t_cv_par, image_ratio);
      // Shows each row as soon as it is measured, also when the output goes to a pipe or file.
      std::fflush(stdout);
    }
    // Removed only after both connectivities; the next scene uses the same file name.
    if (!path.empty()) std::remove(path.c_str());
  }
  std::printf("outputs identical to OpenCV's and to one thread's on every scene; one-thread targets %s\n",
              all_met ? "met" : "NOT met");
  // Missed speed targets still return 0; differing outputs have already returned 1 above.
  return 0;
}
