// kimage-unpack-bench: unpack_kernel_image, built with the kernel image's flags, on a kernel-sized
// payload, in one run against (a) the same zstd sources and flags decompressing the same frame
// alone and (b) Debian's libzstd doing the same; ends with both speed ratios.
//
//   kimage-unpack-bench [--source=FILE] [--megabytes=N] [--level=N] [--rounds=N] [benchmark flags]
//
// The payload takes a while to compress; it is kept in $TMPDIR for the next run with the same
// source and options. The table: each benchmark fifteen times in random order (unless the flags
// say otherwise). The ratios come from paired rounds after it: each round runs the three once, back
// to back in a random order, and the ratios are the medians of the rounds' own ratios, so that a
// machine whose speed drifts between phases (a shared host) slows both sides of a ratio alike.
//
//   --rounds=N   paired rounds for the ratios (default 40)
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench-kernel.h"

extern "C" {
// The unpacker's view of the payload, as the image build would write it (here: set below).
alignas(64) uint8_t kernel_payload[256u << 20];
uint32_t payload_size;
uint32_t unpacked_size;
uint64_t kernel_memory_size;
// The build identification text the early-boot code would hash (the image build writes its own).
extern const char version_banner[256] = "kimage-unpack-bench";
// What the early-boot object refers to of the image's linker script for the boot-loader road,
// which the benchmark never takes. The exception entries' stand-ins are in the bench object.
uint8_t _head[1], page_table_area[1], image_end[1];

// bench-unpack.o: the unpacker and zstd as compiled for the image.
extern const char *bench_last_error;
uint64_t bench_unpack_kernel_image(uint8_t *output, uint64_t virtual_address);
size_t bench_zstd_alone(void *dst, size_t capacity, const void *src, size_t size);
}

namespace {

constexpr uint64_t kVirtualAddress = 0x1000000 + 0x2200000;  // a randomised slot: relocations run
constexpr const char kUnpack[] = "unpack_kernel_image";
constexpr const char kAlone[] = "zstd_same_sources_alone";
constexpr const char kLibzstd[] = "libzstd";

struct Options {
  std::string source = "/usr/lib/llvm-14/lib/libLLVM-14.so.1";
  size_t megabytes = 96;
  int level = 19;
  unsigned rounds = 40;
};

Options take_options(int &argc, char **argv) {
  Options o;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (!strncmp(a, "--source=", 9))
      o.source = a + 9;
    else if (!strncmp(a, "--megabytes=", 12))
      o.megabytes = strtoul(a + 12, nullptr, 10);
    else if (!strncmp(a, "--level=", 8))
      o.level = atoi(a + 8);
    else if (!strncmp(a, "--rounds=", 9))
      o.rounds = static_cast<unsigned>(std::max(1l, strtol(a + 9, nullptr, 10)));
    else if (!strcmp(a, "--help")) {
      printf("kimage-unpack-bench [--source=FILE] [--megabytes=N] [--level=N] [--rounds=N] [benchmark flags]\n");
      exit(0);
    } else
      argv[out++] = argv[i];
  }
  argc = out;
  return o;
}

double fastest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
  const Options options = take_options(argc, argv);
  // Unless told otherwise: fifteen repetitions in random order, so that a busy machine disturbs the
  // three alike in the table.
  std::vector<char *> args(argv, argv + argc);
  auto given = [&](const char *flag) {
    for (char *a : args)
      if (!strncmp(a, flag, strlen(flag))) return true;
    return false;
  };
  static char repetitions[] = "--benchmark_repetitions=15";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (!given("--benchmark_repetitions")) args.push_back(repetitions);
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());

  fprintf(stderr, "making a %zu MiB kernel from %s at zstd level %d...\n", options.megabytes,
          options.source.c_str(), options.level);
  const bench::BenchKernel kernel = bench::make_bench_kernel(options.source, options.megabytes, options.level);
  if (kernel.payload.size() > sizeof(kernel_payload)) {
    fprintf(stderr, "payload of %zu bytes does not fit\n", kernel.payload.size());
    return 1;
  }
  memcpy(kernel_payload, kernel.payload.data(), kernel.payload.size());
  payload_size = static_cast<uint32_t>(kernel.payload.size());
  unpacked_size = static_cast<uint32_t>(kernel.unpacked.size());
  kernel_memory_size = kernel.memory_size;
  fprintf(stderr, "unpacked %u bytes, payload %u bytes, %zu relocations\n", unpacked_size, payload_size,
          kernel.relocations.size());

  // The buffer the caller guarantees, touched once so that no benchmark pays for page faults.
  const size_t buffer_size = std::max<size_t>(unpacked_size, kernel_memory_size);
  std::unique_ptr<uint8_t[]> output(new uint8_t[buffer_size]);
  memset(output.get(), 0, buffer_size);

  const uint64_t entry = bench_unpack_kernel_image(output.get(), kVirtualAddress);
  std::string problem;
  if (entry != kernel.entry || !bench::check_unpacked(kernel, output.get(), kVirtualAddress - 0x1000000, problem)) {
    fprintf(stderr, "unpack_kernel_image gave a wrong kernel: %s%s\n",
            entry == kernel.entry ? problem.c_str() : "wrong entry; ", bench_last_error ? bench_last_error : "");
    return 1;
  }

  // The three decompressions, each true when it gave the whole kernel.
  ZSTD_DCtx *libzstd = ZSTD_createDCtx();
  const std::function<bool()> calls[] = {
      [&] { return bench_unpack_kernel_image(output.get(), kVirtualAddress) == kernel.entry; },
      [&] { return bench_zstd_alone(output.get(), unpacked_size, kernel_payload, payload_size) == unpacked_size; },
      [&] {
        return ZSTD_decompressDCtx(libzstd, output.get(), unpacked_size, kernel_payload, kernel.frame_size) ==
               unpacked_size;
      },
  };
  const char *const names[] = {kUnpack, kAlone, kLibzstd};
  for (unsigned k = 0; k < 3; ++k)
    benchmark::RegisterBenchmark(names[k], [&, k](benchmark::State &state) {
      for (auto _ : state) {
        if (!calls[k]()) {
          state.SkipWithError("decompression failed");
          break;
        }
        benchmark::ClobberMemory();
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * unpacked_size);
    })->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The ratios. Between the phases of a shared machine the same call took from 150 to 370 ms, so
  // the fastest repetition of each benchmark may come from different phases (the ratio of three
  // runs ranged from 0.89 to 0.96 that way); a round's three calls share one phase.
  std::vector<double> alone_ratios, libzstd_ratios;
  std::mt19937 shuffle(12345);
  for (unsigned round = 0; round < options.rounds; ++round) {
    unsigned order[] = {0, 1, 2};
    std::shuffle(std::begin(order), std::end(order), shuffle);
    double seconds[3];
    for (unsigned k : order) {
      const auto start = std::chrono::steady_clock::now();
      if (!calls[k]()) {
        fprintf(stderr, "decompression failed in round %u\n", round);
        return 1;
      }
      seconds[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    alone_ratios.push_back(seconds[1] / seconds[0]);
    libzstd_ratios.push_back(seconds[2] / seconds[0]);
  }
  ZSTD_freeDCtx(libzstd);

  printf("speed of unpack_kernel_image relative to (a) zstd alone, same sources and flags: %.3f\n",
         median(alone_ratios));
  printf("speed of unpack_kernel_image relative to (b) Debian's libzstd: %.3f\n", median(libzstd_ratios));
  printf("(medians of %u paired rounds)\n", options.rounds);
  return 0;
}
