// Reads one folder file with its journal as one of the program's readers
// does, in a process of its own, so that a test can see how far the read
// alone raised the process's peak memory (a fresh process's peak is its own,
// whatever the kernel lets a test reset).
//
//   oriventa_journal_reader search|save|ids <folder file>
//
// "search" is the search process's reader, "save" the save process's and
// "ids" the scan's reader of the identifiers. The reader prints "ready" once
// it has started, reads when a line arrives on its input, prints
// "held <entries> <each identifier once, ascending>" or "failed <why>", and
// ends when its input ends.
#include "modules/search_module/search/folder_vectors.h"
#include "modules/search_module/search/index_file.h"

#include <faiss/IndexIDMap.h>

#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace {

void held(std::size_t entries, const std::set<std::int64_t>& ids)
{
    std::string line = "held " + std::to_string(entries);
    for (const std::int64_t id : ids)
        line += ' ' + std::to_string(id);
    std::cout << line << std::endl;
}

int read_as(const std::string& reader, const QString& path)
{
    if (reader == "search") {
        std::vector<FolderRead> reads = read_folder_vectors({path}, 512);
        if (reads.size() != 1 || !reads[0].vectors) {
            std::cout << "failed " << (reads.empty() ? std::string("no read") : reads[0].what.toStdString()) << std::endl;
            return 0;
        }
        std::vector<VectorRun> runs;
        reads[0].vectors->append_runs(runs);
        std::set<std::int64_t> ids;
        for (const VectorRun& r : runs)
            ids.insert(r.ids, r.ids + r.n);
        held(reads[0].vectors->ntotal(), ids);
        return 0;
    }
    if (reader == "save") {
        const std::unique_ptr<faiss::Index> index = read_folder_index(path);
        const auto* map = dynamic_cast<const faiss::IndexIDMap*>(index.get());
        if (!map) {
            std::cout << "failed no identifiers" << std::endl;
            return 0;
        }
        held(map->id_map.size(), std::set<std::int64_t>(map->id_map.begin(), map->id_map.end()));
        return 0;
    }
    if (reader == "ids") {
        const std::set<std::int64_t> ids = read_folder_index_ids(path);
        held(ids.size(), ids);
        return 0;
    }
    std::cerr << "journal reader: no reader " << reader << std::endl;
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: oriventa_journal_reader search|save|ids <folder file>" << std::endl;
        return 2;
    }
    std::cout << "ready" << std::endl;
    std::string go;
    if (!std::getline(std::cin, go))
        return 0;
    int rc = 0;
    try {
        rc = read_as(argv[1], QString::fromLocal8Bit(argv[2]));
    } catch (const std::exception& e) {
        std::cout << "failed " << e.what() << std::endl;
    }
    // Stays until the test has read its peak.
    while (std::getline(std::cin, go)) {
    }
    return rc;
}
