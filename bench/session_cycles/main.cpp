// Sessions in a row against one zelk-host: after each, the host's resident memory, threads, open files
// and the lines it wrote to host.log. A host that keeps something of every session grows row by row.
//
//   scripts/testenv/with-netns scripts/testenv/with-xvfb scripts/testenv/with-pulse
//     build/bench/session_cycles/bench_session_cycles build/host/src/main/zelk-host [sessions] [seconds]
// (one command line)
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cycles.hpp"

using namespace zelk::cycles;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <zelk-host> [sessions=12] [seconds per session=6] [h264|av1]\n", argv[0]);
    return 2;
  }
  const int sessions = argc > 2 ? std::atoi(argv[2]) : 12;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 6;
  const bool av1 = argc > 4 && std::string_view(argv[4]) == "av1";
  auto host = HostProcess::start(argv[1]);
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().chain().c_str());
    return 1;
  }
  const Figures idle = read_figures((*host)->pid());
  std::printf("%d sessions of %d s against one zelk-host (pid %d), the viewer offering %s\n", sessions, seconds,
              (*host)->pid(), av1 ? "AV1 and H.264" : "H.264");
  std::printf("%-8s %9s %8s %8s %6s %9s %10s %8s\n", "session", "RSS MB", "+MB", "threads", "files", "log lines",
              "lines/s", "frames");
  std::printf("%-8s %9.1f %8s %8d %6d %9d\n", "idle", idle.rss_kb / 1024.0, "", idle.threads, idle.open_files,
              count_lines((*host)->log_file()));
  long previous = idle.rss_kb;
  int failures = 0;
  for (int i = 1; i <= sessions; ++i) {
    Sample s = run_session(**host, i, std::chrono::seconds(seconds), av1);
    if (!s.ok) {
      ++failures;
      std::printf("%-8d failed: %s\n", i, s.failure.c_str());
      if (!(*host)->running()) break;
      continue;
    }
    std::printf("%-8d %9.1f %+8.1f %8d %6d %9d %10.1f %8d\n", i, s.rss_kb / 1024.0, (s.rss_kb - previous) / 1024.0,
                s.threads, s.open_files, s.log_lines, s.log_lines / s.seconds, s.video_units);
    std::fflush(stdout);
    previous = s.rss_kb;
  }
  return failures ? 1 : 0;
}
