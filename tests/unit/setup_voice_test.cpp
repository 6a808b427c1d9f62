// scripts/setup-voice.sh with stand-ins for dpkg-query, apt-get and sudo: it installs
// pipewire-bin only when missing and exits non-zero until the data folder holds the four files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "support/temp.h"
#include "util/process.h"

namespace brumeau {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The four paths the script checks under the data folder; "piper/piper" sits in a subfolder, so
// install() creates parent folders before writing.
const std::vector<std::string> VOICE_FILES{"whisper-cli", "ggml-base-q5_1.bin", "piper/piper",
                                           "fr_FR-siwis-medium.onnx"};

class SetupVoice : public ::testing::Test {
 protected:
  SetupVoice() { fs::create_directories(record()); }

  // status stays -1 when spawning fails or the script ends by a signal; out holds stdout followed
  // by stderr.
  struct Run {
    int status = -1;
    std::string out;
  };
  Run run(bool installed, int apt_status = 0) {
    SpawnOptions options;
    options.argv = {"bash", BRUMEAU_SOURCE_DIR "/scripts/setup-voice.sh"};
    auto env = environment_without(
        {"HOME", "PATH", "FAKE_DPKG_INSTALLED", "FAKE_APT_STATUS", "FAKE_SETUP_RECORD"});
    env.push_back("HOME=" + home().string());
    env.push_back("PATH=" BRUMEAU_FAKES_DIR "/setup_voice:/usr/bin:/bin");
    env.push_back("FAKE_SETUP_RECORD=" + record().string());
    env.push_back("FAKE_APT_STATUS=" + std::to_string(apt_status));
    if (installed) env.push_back("FAKE_DPKG_INSTALLED=1");
    options.env = env;
    options.cwd = dir_.path();
    options.pipe_stdout = options.pipe_stderr = true;
    auto done = run_process(options);
    // A spawn failure returns the default Run, so its -1 status fails every equality-to-zero
    // check.
    if (!done) return {};
    return {WIFEXITED(done->status) ? WEXITSTATUS(done->status) : -1, done->out + done->err};
  }
  void install(const std::string& file) {
    fs::create_directories((data() / file).parent_path());
    write_file(data() / file, "x");
  }
  std::string apt_calls() { return read_file(record() / "apt-get"); }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path data() const { return home() / ".local/share/brumeau"; }
  fs::path record() const { return dir_.path() / "record"; }
  TempDir dir_;
};

// Each run searches the output for "missing: " followed by a full path, so a file is named only
// while absent.
TEST_F(SetupVoice, NamesEachMissingFileUntilAllAreThere) {
  Run first = run(true);
  EXPECT_NE(first.status, 0);
  for (const auto& file : VOICE_FILES)
    EXPECT_NE(first.out.find("missing: " + (data() / file).string()), std::string::npos)
        << file << "\n"
        << first.out;

  install("whisper-cli");
  install("piper/piper");
  Run second = run(true);
  EXPECT_NE(second.status, 0);
  EXPECT_EQ(second.out.find("missing: " + (data() / "whisper-cli").string()), std::string::npos);
  EXPECT_NE(second.out.find("missing: " + (data() / "ggml-base-q5_1.bin").string()),
            std::string::npos);

  install("ggml-base-q5_1.bin");
  install("fr_FR-siwis-medium.onnx");
  Run last = run(true);
  EXPECT_EQ(last.status, 0) << last.out;
  EXPECT_EQ(last.out.find("missing"), std::string::npos) << last.out;
  // The package was there all along: nothing was installed.
  EXPECT_FALSE(fs::exists(record() / "apt-get"));
}

TEST_F(SetupVoice, InstallsPipewireBinOnlyWhenMissing) {
  for (const auto& file : VOICE_FILES) install(file);
  Run done = run(false);
  EXPECT_EQ(done.status, 0) << done.out;
  EXPECT_EQ(apt_calls(), "install -y pipewire-bin\n");

  Run failed = run(false, 100);
  EXPECT_NE(failed.status, 0) << failed.out;
}

}  // namespace
}  // namespace brumeau
