// cc_peer GRID THREADS ONE_FILE ALL_FILE - OpenCV's labelling with statistics
// (connectedComponentsWithStats, 4-connectivity, 32-bit labels) on the text
// grid GRID, timed alone: the grid is parsed into one byte 0 or 1 per cell
// outside the timing, then labelled once on one thread and once on THREADS
// threads. The seconds of each call are appended to ONE_FILE and ALL_FILE (one
// line per run), and the block count of both calls is printed; they must agree.
// OpenCV's call on several threads keeps statistics per thread for every
// block (about 150 bytes a block a thread: 9.4 GB at 15 threads on 64 Mcell
// of noise), so it is skipped, and nothing written to ALL_FILE, where that
// would pass CC_PEER_BUDGET_MIB (default 3072): the machine is shared.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBytesPerBlockThread = 160.0;

double timeCall(const cv::Mat& bin, int threads, int& blocks) {
  cv::setNumThreads(threads);
  cv::Mat labels, stats, centroids;
  const Clock::time_point a = Clock::now();
  blocks = cv::connectedComponentsWithStats(bin, labels, stats, centroids, 4, CV_32S) - 1;
  const Clock::time_point b = Clock::now();
  return std::chrono::duration<double>(b - a).count();
}

bool append(const char* path, double secs) {
  FILE* f = std::fopen(path, "a");
  if (f == nullptr) return false;
  std::fprintf(f, "%.6f\n", secs);
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: cc_peer GRID THREADS ONE_FILE ALL_FILE\n", stderr);
    return 2;
  }
  FILE* f = std::fopen(argv[1], "rb");
  int w = 0, h = 0;
  if (f == nullptr || std::fscanf(f, "%d\n%d\n", &w, &h) != 2 || w <= 0 || h <= 0) {
    std::fprintf(stderr, "cc_peer: %s: not a text grid\n", argv[1]);
    return 1;
  }
  cv::Mat bin(h, w, CV_8U);
  std::vector<char> line(static_cast<std::size_t>(w) + 1);
  for (int y = 0; y < h; ++y) {
    if (std::fread(line.data(), 1, line.size(), f) != line.size()) {
      std::fprintf(stderr, "cc_peer: %s: short grid\n", argv[1]);
      return 1;
    }
    unsigned char* r = bin.ptr<unsigned char>(y);
    for (int x = 0; x < w; ++x) r[x] = line[static_cast<std::size_t>(x)] == '1';
  }
  std::fclose(f);
  int one = 0, all = 0;
  const double t_one = timeCall(bin, 1, one);
  if (!append(argv[3], t_one)) return 1;
  const int threads = std::atoi(argv[2]);
  const char* budget = std::getenv("CC_PEER_BUDGET_MIB");
  const double limit = (budget != nullptr ? std::atof(budget) : 3072.0) * 1048576.0;
  if (static_cast<double>(threads) * (one + 1.0) * kBytesPerBlockThread > limit) {
    std::printf("%d (the %d-thread call skipped: it would need more than the budget)\n", one, threads);
    return 0;
  }
  const double t_all = timeCall(bin, threads, all);
  if (one != all) {
    std::fprintf(stderr, "cc_peer: %d blocks on one thread, %d on several\n", one, all);
    return 1;
  }
  if (!append(argv[4], t_all)) return 1;
  std::printf("%d\n", one);
  return 0;
}
