// How long find_pdfs takes to search a tree of 100,000 files in 10,000
// folders, beside `find DIR -iname '*QUERY*.pdf'` on the same tree in the
// same run. The tree is made once, in a temporary folder removed at exit.

#include "PlumeoCore/PrintTools/FileCheck.hpp"
#include "PlumeoCore/PrintTools/FindPDFs.hpp"

#include "Support/TestSupport.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int topFolders = 10;
constexpr int middleFolders = 10;  // in each top folder
constexpr int leafFolders = 100;   // in each middle folder: 10,000 in all
constexpr int filesPerLeaf = 10;   // 100,000 in all

void makeEmptyFile(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) throw std::system_error(errno, std::generic_category(), path);
    ::close(descriptor);
}

// Names of the kinds a documents folder holds: one in five a PDF (some with
// an upper-case extension), the rest other documents, a few hidden.
std::string fileName(int number) {
    static constexpr std::array<const char*, 8> words{"invoice", "report", "scan", "letter",
                                                      "Rechnung", "statement", "ticket", "photo"};
    static constexpr std::array<const char*, 5> extensions{".pdf", ".txt", ".jpg", ".docx", ".png"};
    std::string name = std::string(words[static_cast<std::size_t>(number) % words.size()]) + "-" +
                       std::to_string(number) + extensions[static_cast<std::size_t>(number / 3) % extensions.size()];
    if (number % 97 == 0) name = "." + name;
    if (number % 13 == 0 && name.ends_with(".pdf")) name.replace(name.size() - 3, 3, "PDF");
    return name;
}

const fs::path& tree() {
    struct Tree {
        fs::path path;
        Tree() {
            std::string pattern = (fs::temp_directory_path() / "plumeo-find-bench-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                throw std::system_error(errno, std::generic_category(), "mkdtemp");
            }
            path = pattern;
            int number = 0;
            for (int top = 0; top < topFolders; ++top) {
                const fs::path topFolder = path / ("Folder " + std::to_string(top));
                fs::create_directory(topFolder);
                for (int middle = 0; middle < middleFolders; ++middle) {
                    const fs::path middleFolder = topFolder / ("Project-" + std::to_string(middle));
                    fs::create_directory(middleFolder);
                    for (int leaf = 0; leaf < leafFolders; ++leaf) {
                        const fs::path leafFolder = middleFolder / ("2024-" + std::to_string(leaf));
                        fs::create_directory(leafFolder);
                        for (int file = 0; file < filesPerLeaf; ++file) {
                            makeEmptyFile((leafFolder / fileName(number++)).string());
                        }
                    }
                }
            }
        }
        ~Tree() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    };
    static const Tree made;
    return made.path;
}

void BM_FindPDFs(benchmark::State& state, const std::string& query) {
    plumeo::PDFFolders folders;
    folders.folders = {{"Documents", tree()}};
    std::size_t found = 0;
    for (auto _ : state) {
        const plumeo::FoundPDFs result = folders.findPDFs(query);
        found = result.pdfs.size();
        benchmark::DoNotOptimize(result);
    }
    if (found != plumeo::FoundPDFs::limit) state.SkipWithError("fewer matches than expected");
}

// One run of find(1) with its output discarded; false when it failed.
bool runFind(const std::string& query) {
    return testing_support::runQuietly({"find", tree().string(), "-iname", "*" + query + "*.pdf"});
}

void BM_Find(benchmark::State& state, const std::string& query) {
    tree();
    for (auto _ : state) {
        if (!runFind(query)) {
            state.SkipWithError("find did not run to the end");
            break;
        }
    }
}

BENCHMARK_CAPTURE(BM_FindPDFs, invoice, std::string("invoice"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Find, invoice, std::string("invoice"))->Unit(benchmark::kMillisecond)->UseRealTime();
// Every PDF matches: the most Unicode and ordering work per file.
BENCHMARK_CAPTURE(BM_FindPDFs, pdf, std::string("pdf"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Find, pdf, std::string("pdf"))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
