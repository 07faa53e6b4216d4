// Every word of a real image's native-variable block (the collector's record
// included) damaged in each of its four bytes, the checksum made to match,
// and restored by lunvarra_host over the real runtime library, read and
// mapped, in a world that scavenges, collects globally and packs once
// restored. A restore may refuse the image or run to its end; one ended by a
// signal, or still running after the time each restore may take, is a fault,
// and its image is kept as fault-N.vxi in the working folder.
//
// The image is built first, by the end-to-end tests' builder (x1_host). Run
// by hand, in a folder of its own:
//   build/bin/bench_damaged_word_sweep [SECONDS_PER_RESTORE [TOTAL_SECONDS]]
// Defaults: 120 seconds per restore, no bound on the whole sweep.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/load/native_variables.h"
#include "testing/fasl_bundle_writer.h"
#include "testing/image_file_writer.h"
#include "testing/startup_image_fasl.h"

namespace {

namespace fs = std::filesystem;
namespace startup_image = testing_support::startup_image;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBlockOffset = 0xC060;
constexpr int kImageFailure = 255;

std::vector<uint8_t> readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How a child ended.
struct Ending {
  int status = -1;  // exit status, or -1
  int signal = 0;   // the signal that ended it, or 0
  bool timedOut = false;
};

// Runs `arguments` in `folder` with its output thrown away, killed after
// `seconds`.
Ending runBounded(const std::vector<std::string>& arguments, const fs::path& folder, int seconds) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Ending ending;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (Clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ending.timedOut = true;
      return ending;
    }
    usleep(20000);
  }
  if (WIFEXITED(status)) ending.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
  return ending;
}

// The collecting world's image, built and dumped by x1_host in `folder`.
bool buildImage(const fs::path& folder, const fs::path& image) {
  const fs::path home = folder / "home";
  fs::create_directories(home);
  const fs::path bundle = home / "files.vxb";
  if (!testing_support::writeFileBytes(
          bundle.string(),
          testing_support::faslBundle({{startup_image::kStartupFaslName, startup_image::kTimestamp,
                                        startup_image::collectingFasl()}})))
    return false;
  setenv(startup_image::kImagePathVariable, image.c_str(), 1);
  const Ending built = runBounded(
      {X1_HOST_PATH, "--home", home.string(), "--", "x1_host", "-build", "-B", bundle.string()},
      folder, 600);
  unsetenv(startup_image::kImagePathVariable);
  return built.status == startup_image::kBuildStatus;
}

}  // namespace

int main(int argc, char** argv) {
  const int perRestore = argc > 1 ? std::atoi(argv[1]) : 120;
  const int total = argc > 2 ? std::atoi(argv[2]) : 0;
  const fs::path folder = fs::current_path();
  const fs::path good = folder / "sweep-good.vxi";
  const fs::path trial = folder / "sweep-trial.vxi";
  if (!buildImage(folder, good)) {
    std::fprintf(stderr, "the image could not be built\n");
    return 2;
  }
  setenv("VXM_SHLIB_NAME", KORVANE_PATH, 1);
  const std::vector<uint8_t> saved = readBytes(good);
  const Clock::time_point start = Clock::now();
  int restores = 0, refused = 0, ran = 0, otherStatus = 0, faults = 0;
  bool cutShort = false;
  for (uint32_t word = 0; word < kNativeVariableBlockBytes / 4 && !cutShort; ++word) {
    for (uint32_t byte = 0; byte < 4 && !cutShort; ++byte) {
      std::vector<uint8_t> image = saved;
      image[kBlockOffset + 4 * word + byte] ^= 0x55;
      testing_support::resealImage(image);
      testing_support::writeFileBytes(trial.string(), image);
      for (const char* option : {"-I", "-Im"}) {
        const Ending ending =
            runBounded({HOST_PATH, "+c", option, trial.string()}, folder, perRestore);
        ++restores;
        if (ending.signal != 0 || ending.timedOut) {
          const fs::path kept = folder / ("fault-" + std::to_string(faults++) + ".vxi");
          fs::copy_file(trial, kept, fs::copy_options::overwrite_existing);
          std::printf("word %u byte %u %s: %s %d, kept as %s\n", word, byte, option,
                      ending.timedOut ? "still running after" : "signal",
                      ending.timedOut ? perRestore : ending.signal, kept.c_str());
        } else if (ending.status == kImageFailure) {
          ++refused;
        } else if (ending.status == startup_image::kCollectedStatus) {
          ++ran;
        } else {
          ++otherStatus;
        }
      }
      if (total > 0 && Clock::now() - start > std::chrono::seconds(total)) {
        std::printf("stopped after %d seconds, at word %u\n", total, word);
        cutShort = true;
      }
    }
  }
  fs::remove(trial);
  std::printf("%d restores: %d refused, %d ran their world, %d ended otherwise, %d faults\n",
              restores, refused, ran, otherStatus, faults);
  return faults == 0 ? 0 : 1;
}
