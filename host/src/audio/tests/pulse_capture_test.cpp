// The sound thread against a real PulseAudio server (scripts/testenv/with-pulse): null sinks in
// various formats play a tone, the thread records their monitor, and the Opus packets it sends are
// decoded back here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.hpp"
#include "log/log.hpp"

extern char** environ;

namespace zelk::audio {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Every wait below ends as soon as what it waits for happens; the limit only ends one for a sound
// that never comes, sized for a machine with several busy processes per core.
constexpr milliseconds kLimit = 30s;

pid_t spawn(const std::vector<std::string>& args, int out_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs a tool to its end and returns what it printed.
std::string output_of(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = spawn(args, fds[1]);
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  EXPECT_TRUE(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0] << " " << args[1] << "\n" << out;
  return out;
}

// Our own recording streams (the suite's keep-alive recorders are not counted).
std::size_t recording_streams() {
  const std::string all = output_of({"pactl", "list", "source-outputs"});
  std::size_t n = 0;
  for (std::size_t at = 0; (at = all.find("media.name = \"zelk-host loopback\"", at)) != std::string::npos; ++at) ++n;
  return n;
}

void set_default_sink(const std::string& name) { output_of({"pactl", "set-default-sink", name}); }

// The sinks of the whole suite, loaded once. A null sink renders two seconds ahead while nobody asks
// for a short latency, so a recorder that arrives later waits up to two seconds for its first
// samples. A keep-alive recorder with a short latency on every monitor, started with the sink, puts
// all of those waits at the start of the suite.
class Sinks {
 public:
  static void load() {
    for (const auto& [name, args] : kSinks) {
      std::string module = output_of({"pactl", "load-module", "module-null-sink", "sink_name=" + name, args});
      while (!module.empty() && module.back() == '\n') module.pop_back();
      modules().push_back({name, module});
    }
    std::vector<int> outputs;
    for (const auto& name : {std::string("zelk_null"), std::string("zelk_s16_44k"), std::string("zelk_f32_48k"),
                             std::string("zelk_mono_22k"), std::string("zelk_f32be_48k"), std::string("zelk_gone")}) {
      int fds[2];
      if (pipe(fds) != 0) continue;
      keepers().push_back(spawn({"parec", "--latency-msec=10", "--device=" + name + ".monitor"}, fds[1]));
      close(fds[1]);
      outputs.push_back(fds[0]);
    }
    // The first samples a keeper receives show that its sink renders in short blocks from now on.
    // Afterwards nobody reads: a keeper that blocks on its full pipe still holds its short latency.
    for (int fd : outputs) {
      char byte;
      EXPECT_EQ(read(fd, &byte, 1), 1);
    }
    keeper_pipes() = outputs;
  }
  static void unload(const std::string& name) {
    for (auto& [n, module] : modules())
      if (n == name && !module.empty()) {
        output_of({"pactl", "unload-module", module});
        module.clear();
      }
  }
  static void unload_all() {
    for (pid_t pid : keepers()) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    keepers().clear();
    for (int fd : keeper_pipes()) close(fd);
    keeper_pipes().clear();
    for (const auto& [name, args] : kSinks) unload(name);
    modules().clear();
    set_default_sink("zelk_null");
  }

 private:
  static inline const std::vector<std::pair<std::string, std::string>> kSinks = {
      {"zelk_s16_44k", "format=s16le rate=44100 channels=2"},
      {"zelk_f32_48k", "format=float32le rate=48000 channels=2"},
      {"zelk_mono_22k", "format=s16le rate=22050 channels=1"},
      {"zelk_f32be_48k", "format=float32be rate=48000 channels=2"},
      {"zelk_s24", "format=s24le rate=48000 channels=2"},
      {"zelk_gone", "format=float32le rate=48000 channels=1"},
  };
  static std::vector<std::pair<std::string, std::string>>& modules() {
    static std::vector<std::pair<std::string, std::string>> m;
    return m;
  }
  static std::vector<int>& keeper_pipes() {
    static std::vector<int> p;
    return p;
  }
  static std::vector<pid_t>& keepers() {
    static std::vector<pid_t> k;
    return k;
  }
};

// paplay in the background, playing a sine per channel from a raw float file.
class Tone {
 public:
  Tone(const std::string& sink, std::uint32_t rate, const std::vector<double>& hz, double seconds) {
    path_ = std::filesystem::temp_directory_path() / ("zelk-tone-" + std::to_string(getpid()) + ".raw");
    const auto channels = hz.size();
    const auto frames = static_cast<std::size_t>(rate * seconds);
    std::vector<float> s(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
      for (std::size_t c = 0; c < channels; ++c)
        s[i * channels + c] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz[c] * static_cast<double>(i) / rate));
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(s.data()), s.size() * sizeof(float));
    pid_ = spawn({"paplay", "--raw", "--format=float32le", "--rate=" + std::to_string(rate),
                  "--channels=" + std::to_string(channels), "--device=" + sink,
                  path_.string()},
                 -1);
  }
  ~Tone() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove(path_);
  }

 private:
  std::filesystem::path path_;
  pid_t pid_ = -1;
};

// Frequency of one channel of interleaved stereo from its rising zero crossings, interpolated.
double frequency(const std::vector<float>& pcm, int channel, std::size_t first, std::size_t frames) {
  double t_first = -1, t_last = -1;
  int crossings = 0;
  for (std::size_t i = first + 1; i < first + frames; ++i) {
    const float a = pcm[2 * (i - 1) + channel], b = pcm[2 * i + channel];
    if (a < 0 && b >= 0) {
      const double t = static_cast<double>(i - 1) + a / (a - b);
      if (t_first < 0) t_first = t;
      t_last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return (crossings - 1) * 48000.0 / (t_last - t_first);
}

class PulseCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("PULSE_SERVER")) Sinks::load();
  }
  static void TearDownTestSuite() {
    if (std::getenv("PULSE_SERVER")) Sinks::unload_all();
  }
  void SetUp() override {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under scripts/testenv/with-pulse";
    log::set_sink_for_tests([this](log::Level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex);
      if (target == "zelk_host::audio") lines.emplace_back(message);
    });
  }
  void TearDown() override {
    finish();
    log::set_sink_for_tests(nullptr);
    set_default_sink("zelk_null");
  }

  // Starts the thread with the real device; back-off sleeps are counted and cut short, and stop the
  // thread once `max_back_offs` have passed.
  void start(int max_back_offs = 1000) {
    auto [tx, rx] = sync::make_channel<AudioPacket>(25);
    receiver = std::move(rx);
    AudioEnv env = system_audio_env();
    env.sleep = [this, max_back_offs, real = env.sleep](milliseconds d) {
      if (d < 2s) return real(d);
      std::lock_guard lock(mutex);
      lines.push_back("<back-off " + std::to_string(d.count()) + " ms>");
      if (++back_offs >= max_back_offs) stop->store(true);
    };
    thread = std::thread([this, env, tx = std::move(tx)]() mutable {
      run_audio_thread(stop, enabled, std::move(tx), env);
    });
  }
  void finish() {
    stop->store(true);
    if (thread.joinable()) thread.join();
  }

  // Decodes packets into 48 kHz stereo until `frames` frames follow the first loud one.
  std::vector<float> decode_tone(std::size_t frames, std::size_t& onset) {
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    std::vector<float> pcm;
    onset = SIZE_MAX;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto p = receiver.recv_for(100ms);
      if (!p) continue;
      std::vector<float> out(5760 * 2);
      const int n = opus_decode_float(dec, p->bytes.data(), static_cast<int>(p->bytes.size()), out.data(), 5760, 0);
      EXPECT_EQ(n, 960);
      if (n <= 0) continue;
      for (int i = 0; i < n; ++i) {
        if (onset == SIZE_MAX && std::abs(out[2 * i]) > 0.1f) onset = pcm.size() / 2;
        pcm.push_back(out[2 * i]);
        pcm.push_back(out[2 * i + 1]);
      }
      if (onset != SIZE_MAX && pcm.size() / 2 >= onset + frames) break;
    }
    opus_decoder_destroy(dec);
    return pcm;
  }

  bool wait_packet(std::chrono::milliseconds limit) { return receiver.recv_for(limit).has_value(); }

  std::vector<std::string> log_lines() {
    std::lock_guard lock(mutex);
    return lines;
  }

  SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
  SharedFlag enabled = std::make_shared<std::atomic<bool>>(true);
  sync::Receiver<AudioPacket> receiver;
  std::thread thread;
  std::mutex mutex;
  std::vector<std::string> lines;
  int back_offs = 0;
};

TEST_F(PulseCapture, ToneArrivesAsOpusAtItsFrequency) {
  struct Case {
    const char* sink;
    std::uint32_t rate;
    std::vector<double> hz;  // per channel of the sink
    const char* started;
  };
  const Case cases[] = {
      {"zelk_s16_44k", 44100, {500, 1200}, "ses aktarımı başladı (44100 Hz, 2 kanal)"},
      {"zelk_f32_48k", 48000, {700, 300}, "ses aktarımı başladı (48000 Hz, 2 kanal)"},
      {"zelk_mono_22k", 22050, {440}, "ses aktarımı başladı (22050 Hz, 1 kanal)"},
      {"zelk_f32be_48k", 48000, {900, 600}, "ses aktarımı başladı (48000 Hz, 2 kanal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sink);
    set_default_sink(c.sink);
    stop->store(false);
    // Sounds for as long as the capture may take to start on a loaded machine; ends with the case.
    Tone tone(c.sink, c.rate, c.hz, 30.0);
    start();
    std::size_t onset = 0;
    // Skip 100 ms after the onset (the encoder settles), then measure 300 ms.
    auto pcm = decode_tone(4800 + 14400, onset);
    ASSERT_GE(pcm.size() / 2, onset + 4800 + 14400) << "too little sound arrived";
    const double left = c.hz[0], right = c.hz.size() > 1 ? c.hz[1] : c.hz[0];
    EXPECT_NEAR(frequency(pcm, 0, onset + 4800, 14400), left, left * 0.01);
    EXPECT_NEAR(frequency(pcm, 1, onset + 4800, 14400), right, right * 0.01);
    finish();
    auto got = log_lines();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front(), c.started);
    EXPECT_EQ(got.back(), "ses iş parçacığı bitti");
    lines.clear();
  }
}

TEST_F(PulseCapture, UnsupportedFormatFailsEveryRunAndBacksOff) {
  set_default_sink("zelk_s24");
  start(3);
  thread.join();
  const std::string error = "ses yakalama: desteklenmeyen ses biçimi (48000 Hz, 2 kanal, 24 bit)";
  EXPECT_EQ(log_lines(), (std::vector<std::string>{error, "<back-off 2000 ms>", error, "<back-off 2000 ms>", error,
                                                   "<back-off 2000 ms>", "ses iş parçacığı bitti"}));
  EXPECT_FALSE(receiver.try_recv());
  EXPECT_EQ(recording_streams(), 0u);
}

TEST_F(PulseCapture, SwitchingOffReleasesTheDevice) {
  start();
  ASSERT_TRUE(wait_packet(kLimit));
  EXPECT_EQ(recording_streams(), 1u);

  enabled->store(false);
  auto until = std::chrono::steady_clock::now() + kLimit;
  while (recording_streams() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(recording_streams(), 0u);
  while (receiver.try_recv()) {
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(receiver.try_recv()) << "a packet was sent while the sound was off";

  enabled->store(true);
  ASSERT_TRUE(wait_packet(kLimit));
  EXPECT_EQ(recording_streams(), 1u);
  finish();
  EXPECT_EQ(recording_streams(), 0u);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"ses aktarımı başladı (44100 Hz, 2 kanal)",
                                                   "ses aktarımı başladı (44100 Hz, 2 kanal)", "ses iş parçacığı bitti"}));
}

TEST_F(PulseCapture, MissingServerEndsOnlyTheRunAndRetries) {
  const std::string server = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", "unix:/nonexistent/zelk/pulse/native", 1);
  start(2);
  thread.join();
  setenv("PULSE_SERVER", server.c_str(), 1);
  const std::string error = "ses yakalama: aygıt listesi: Connection refused";
  EXPECT_EQ(log_lines(), (std::vector<std::string>{error, "<back-off 2000 ms>", error, "<back-off 2000 ms>",
                                                   "ses iş parçacığı bitti"}));
}

TEST_F(PulseCapture, RemovedDeviceEndsTheRunAndTheNextFollowsTheNewDefault) {
  set_default_sink("zelk_gone");
  start();
  ASSERT_TRUE(wait_packet(kLimit));
  // A run keeps the device it started on; the next run takes the default of its own start.
  set_default_sink("zelk_null");
  Sinks::unload("zelk_gone");
  auto until = std::chrono::steady_clock::now() + kLimit;
  while (log_lines().size() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  finish();
  auto got = log_lines();
  ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "ses aktarımı başladı (48000 Hz, 1 kanal)");
  EXPECT_EQ(got[1].rfind("ses yakalama: aygıt değişti: ", 0), 0u) << got[1];
  EXPECT_EQ(got[2], "<back-off 2000 ms>");
  EXPECT_EQ(got[3], "ses aktarımı başladı (44100 Hz, 2 kanal)");
  EXPECT_EQ(got[4], "ses iş parçacığı bitti");
}

}  // namespace
}  // namespace zelk::audio
