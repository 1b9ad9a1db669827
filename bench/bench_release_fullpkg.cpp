// The release of the full image package against `cp` of the same bytes on the same disk.
//
// ReleaseImageFiles writes the sixteen files from the executable's embedded data into
// the working folder, by its default method (a kernel copy from the executable file) and
// by writing the mapped bytes; `cp` copies the same files from the package folder of the
// build tree. Both targets are folders in the build tree, so both write to the same disk. Each
// iteration starts from an empty target with the earlier writes flushed (untimed).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "package/image_set.h"
#include "package/paths.h"
#include "package/resources.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Paths {
  fs::path package;  // the package files the build embedded
  fs::path scratch;  // the targets of both contenders
};

const Paths& GetPaths() {
  static const Paths paths = [] {
    // The benchmark lives in <build>/bench/.
    const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    Paths p{build / "package" / "full", build / "bench-release-scratch"};
    fs::remove_all(p.scratch);
    fs::create_directories(p.scratch / "cp");
    setenv("XDG_STATE_HOME", (p.scratch / "state").c_str(), 1);
    return p;
  }();
  return paths;
}

std::vector<std::string> Names(bool systemOnly) {
  std::vector<std::string> names;
  for (const k4::ImageFileEntry& file : k4::kImageSet) {
    if (!systemOnly || file.id == 191) names.emplace_back(file.name);
  }
  return names;
}

int64_t Bytes(bool systemOnly) {
  int64_t total = 0;
  for (const k4::ImageFileEntry& file : k4::kImageSet) {
    if (systemOnly && file.id != 191) continue;
    total += static_cast<int64_t>(k4::FindResource(k4::kResourceType, file.id)->size());
  }
  return total;
}

void ClearFolder(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
  sync();
}

bool RunCp(const std::vector<std::string>& names) {
  const Paths& paths = GetPaths();
  std::vector<std::string> args = {"cp", "--"};
  for (const std::string& name : names) args.push_back((paths.package / name).string());
  args.push_back((paths.scratch / "cp").string() + "/");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Release(benchmark::State& state, bool systemOnly, k4::ReleaseMethod method) {
  GetPaths();  // points XDG_STATE_HOME into the scratch folder
  k4::SetReleaseMethod(method);
  const std::string folder = k4::GetWorkFolder();
  if (folder.empty()) {
    state.SkipWithError("no working folder");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    ClearFolder(folder);
    state.ResumeTiming();
    const bool ok = systemOnly ? k4::ReleaseFile(191, "system.img") : k4::ReleaseImageFiles();
    if (!ok) {
      state.SkipWithError("release failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * Bytes(systemOnly));
  ClearFolder(folder);
  k4::SetReleaseMethod(k4::ReleaseMethod::Auto);
}

void BM_Cp(benchmark::State& state, bool systemOnly) {
  const Paths& paths = GetPaths();
  const std::vector<std::string> names = Names(systemOnly);
  for (auto _ : state) {
    state.PauseTiming();
    ClearFolder(paths.scratch / "cp");
    state.ResumeTiming();
    if (!RunCp(names)) {
      state.SkipWithError("cp failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * Bytes(systemOnly));
  ClearFolder(paths.scratch / "cp");
}

using k4::ReleaseMethod;
void BM_ReleaseImageFiles(benchmark::State& state) {
  BM_Release(state, false, ReleaseMethod::Auto);
}
void BM_ReleaseImageFilesByWrite(benchmark::State& state) {
  BM_Release(state, false, ReleaseMethod::Write);
}
void BM_CpImageFiles(benchmark::State& state) { BM_Cp(state, false); }
void BM_ReleaseSystemImg(benchmark::State& state) { BM_Release(state, true, ReleaseMethod::Auto); }
void BM_ReleaseSystemImgByWrite(benchmark::State& state) {
  BM_Release(state, true, ReleaseMethod::Write);
}
void BM_CpSystemImg(benchmark::State& state) { BM_Cp(state, true); }

#define K4_RELEASE_BENCHMARK(name) \
  BENCHMARK(name)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10)
K4_RELEASE_BENCHMARK(BM_ReleaseImageFiles);
K4_RELEASE_BENCHMARK(BM_ReleaseImageFilesByWrite);
K4_RELEASE_BENCHMARK(BM_CpImageFiles);
K4_RELEASE_BENCHMARK(BM_ReleaseSystemImg);
K4_RELEASE_BENCHMARK(BM_ReleaseSystemImgByWrite);
K4_RELEASE_BENCHMARK(BM_CpSystemImg);

}  // namespace

BENCHMARK_MAIN();
