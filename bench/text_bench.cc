// Microbenchmarks of the text patch writer and reader. The synthetic game
// file and the patch files live in a scratch folder on a memory file system
// where there is one, so the figures are those of the code, not of a disk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>

#include "common/fail.h"
#include "common/tables.h"
#include "exe/game_exe.h"
#include "game_fixture.h"
#include "patch/text_reader.h"
#include "patch/text_writer.h"

namespace fs = std::filesystem;

static void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

static std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs one routine of the program; a run it ends early fails the benchmark.
template <typename F> static bool run_step(benchmark::State& state, F step)
{
    try {
        step();
        return true;
    } catch (const run_end&) {
        state.SkipWithError("the routine ended the run");
        return false;
    }
}

// The whole table as the writer stores it, in either format.
static std::string dump(bool condensed)
{
    const char* path = condensed ? "CDUMP.FRT" : "DUMP.FRT";
    write_text_file(path, false, condensed, 0, FRAME_COUNT - 1);
    return read_file(path);
}

static void write_text(benchmark::State& state)
{
    bool condensed = state.range(0) != 0;
    auto write = [&] {
        write_text_file("OUT.FRT", false, condensed, 0, FRAME_COUNT - 1);
    };
    for (auto _ : state)
        if (!run_step(state, write))
            return;
    auto size = static_cast<std::int64_t>(fs::file_size("OUT.FRT"));
    state.SetBytesProcessed(state.iterations() * size);
    state.SetLabel(condensed ? "condensed" : "standard");
}
BENCHMARK(write_text)->Arg(0)->Arg(1);

static void read_file_bench(benchmark::State& state, const std::string& path,
                            const std::string& bytes)
{
    write_file(path, bytes);
    for (auto _ : state)
        if (!run_step(state, [&] { read_text_file(path.c_str()); }))
            return;
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(bytes.size()));
}

// Whole dumps repeated range(1) times, as "-e" or a concatenation leaves.
static void read_text(benchmark::State& state)
{
    bool condensed = state.range(0) != 0;
    std::string one = dump(condensed);
    std::string bytes;
    for (std::int64_t i = 0; i < state.range(1); ++i)
        bytes += one;
    read_file_bench(state, "IN.FRT", bytes);
    state.SetLabel(condensed ? "condensed" : "standard");
}
BENCHMARK(read_text)->Args({0, 1})->Args({1, 1})->Args({0, 64})->Args({1, 64});

// One comment line of range(0) MiB between two dumps.
static void read_long_line(benchmark::State& state)
{
    std::string one = dump(false);
    std::string line(static_cast<std::size_t>(state.range(0)) << 20, 'x');
    for (std::size_t i = 0; i < line.size(); i += 64)
        line[i] = static_cast<char>('0' + i % 10);
    read_file_bench(state, "LONG.FRT", one + line + "\r\n" + one);
}
BENCHMARK(read_long_line)->Arg(1)->Arg(16);

static std::string scratch_base()
{
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    return fs::temp_directory_path().string();
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::string dir = scratch_base() + "/quillorn-bench.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    int status = 0;
    try {
        fs::current_path(dir);
        write_file("doom.exe", fixture_game_file());
        check_doom_version();
        read_frame_table();
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    } catch (const run_end& end) {
        status = end.status;
    }
    benchmark::Shutdown();
    std::error_code ec;
    fs::current_path("/", ec);
    fs::remove_all(dir, ec);
    return status;
}
