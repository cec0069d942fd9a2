// The thumbnail of one large JPEG as the upload makes it (from the open file of a local node),
// against the vipsthumbnail command on the same file in the same run: best time of each over
// alternating rounds, the ratio ours/vipsthumbnail (below 1.0: ours is faster) of the best
// times and its min / median / max over the rounds, and the peak resident memory of this
// process and of the command. libvips is loaded and started by one thumbnail before the rounds,
// as a server has it loaded after its first picture. With a tiny picture as well, the command's
// start-up time (its time on the tiny one) is shown and taken off for a second ratio.
//
//   thumbnail_bench PICTURE [ROUNDS] [TINY_PICTURE]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/image/thumbnail.h"

namespace {

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Our thumbnail of the picture; seconds, or a negative number on failure.
double ours(const std::string& path, std::size_t* pngBytes) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  auto png = platform::image::PngThumbnailFromFd(fd);
  ::close(fd);
  if (!png) {
    std::fprintf(stderr, "thumbnail: %s\n", png.error().text.c_str());
    return -1;
  }
  *pngBytes = png->size();
  return since(start);
}

// vipsthumbnail making a 300 px wide PNG of the picture; seconds, or negative on failure.
double command(const std::string& path, const std::string& out) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execlp("vipsthumbnail", "vipsthumbnail", path.c_str(), "--size", "300x", "-o", out.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return since(start);
}

long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: thumbnail_bench PICTURE [ROUNDS] [TINY_PICTURE]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (rounds < 1) {
    std::fprintf(stderr, "thumbnail_bench: ROUNDS must be 1 or more\n");
    return 2;
  }
  const std::string tiny = argc > 3 ? argv[3] : "";
  const std::string out = path + ".vipsthumbnail.png";
  double bestOurs = 1e9, bestCommand = 1e9, bestStartup = 1e9;
  std::size_t pngBytes = 0;
  if (ours(path, &pngBytes) < 0) return 1;
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    const double a = ours(path, &pngBytes);
    const double b = command(path, out);
    const double c = tiny.empty() ? 0 : command(tiny, out);
    if (a < 0 || b < 0 || c < 0) {
      std::fprintf(stderr, "thumbnail_bench: a run failed\n");
      return 1;
    }
    ratios.push_back(a / b);
    bestOurs = std::min(bestOurs, a);
    bestCommand = std::min(bestCommand, b);
    bestStartup = std::min(bestStartup, c);
  }
  std::remove(out.c_str());
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  std::printf("thumbnail 300 px wide of %s, best of %d rounds\n", path.c_str(), rounds);
  std::printf("%-44s %8.3f s\n", "vipsthumbnail --size 300x (baseline)", bestCommand);
  std::printf("%-44s %8.3f s  ratio %.2f  (%zu bytes of PNG)\n", "orvalis PngThumbnailFromFd",
              bestOurs, bestOurs / bestCommand, pngBytes);
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-44s %.2f / %.2f / %.2f  (goal <= 0.5)\n", "ratio per round, min / median / max",
              ratios.front(), ratios[ratios.size() / 2], ratios.back());
  if (!tiny.empty()) {
    const double work = bestCommand - bestStartup;
    std::printf("%-44s %8.3f s\n", "vipsthumbnail on a tiny picture (start-up)", bestStartup);
    std::printf("%-44s %8.3f s  ratio %.2f\n", "vipsthumbnail less its start-up", work,
                work > 0 ? bestOurs / work : 0.0);
  }
  std::printf("%-44s %8.1f MiB\n", "peak resident memory, orvalis (this process)",
              static_cast<double>(peakKiB()) / 1024.0);
  std::printf("%-44s %8.1f MiB\n", "peak resident memory, vipsthumbnail",
              static_cast<double>(children.ru_maxrss) / 1024.0);
  return 0;
}
