// Writes the starting corpus of each fuzz harness from the unit tests' tables of cases, so the
// corpora follow the tables and nothing generated is kept in the repository:
//   fuzz_seeds <folder>   makes <folder>/url, <folder>/hls_playlist and <folder>/catalog.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "recorder/catalog_cases.h"
#include "recorder/hls_playlist_cases.h"

namespace fs = std::filesystem;

namespace {

class Corpus {
public:
    explicit Corpus(fs::path folder) : folder_(std::move(folder)) {
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void add(const std::string& bytes) {
        std::ofstream out(folder_ / ("seed-" + std::to_string(count_++)), std::ios::binary);
        out << bytes;
        if (!out) throw std::runtime_error("cannot write " + folder_.string());
    }

private:
    fs::path folder_;
    int count_ = 0;
};

// The URL harness reads "base\nreference" as a reference against a base.
void url_seeds(Corpus& corpus) {
    std::ifstream in(std::string(DP_SOURCE_DIR) + "/tests/base/url_cases.json");
    auto cases = nlohmann::json::parse(in);
    for (const auto& group : cases.at("urls")) {
        for (const auto& entry : group.at("inputs")) {
            std::string input = (entry.is_string() ? entry : entry.at("input")).get<std::string>();
            if (group.contains("base"))
                corpus.add(group["base"].get<std::string>() + "\n" + input);
            else
                corpus.add(input);
        }
    }
}

// The playlist harness reads its first line as the playlist's address.
void hls_playlist_seeds(Corpus& corpus) {
    for (const auto& c : dp::recorder::test::hls_playlist_cases())
        corpus.add(std::string(dp::recorder::test::kHlsPlaylistBase) + "\n" + c.text);
}

void catalog_seeds(Corpus& corpus) {
    for (const auto& c : dp::recorder::test::catalog_accepted_cases()) corpus.add(c.text);
    for (const auto& c : dp::recorder::test::catalog_refused_cases()) corpus.add(c.text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_seeds <folder>\n";
        return 2;
    }
    try {
        fs::path folder = argv[1];
        Corpus url(folder / "url");
        url_seeds(url);
        Corpus hls(folder / "hls_playlist");
        hls_playlist_seeds(hls);
        Corpus catalog(folder / "catalog");
        catalog_seeds(catalog);
    } catch (const std::exception& e) {
        std::cerr << "fuzz_seeds: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
