#pragma once
// Colour search: the pictures whose stored palette holds a colour within a
// CIEDE2000 difference of the requested colour, closest first. Every stored
// palette of the library, with where its file lives (folder, relative path,
// frame second), is read at the first colour request and kept; a request
// reads them again only when the stored palettes or file rows have changed
// since (one read of a change counter), so pictures saved or deleted meanwhile
// are followed. Looking the hits' rows up in the database instead cost more
// than the rest of a request once a search hit tens of thousands of pictures
// of a large library (a page read per hit).

#include "modules/db_manager/color_matrix.h"
#include "modules/search_module/color/search_color.h"
#include "modules/search_module/search/search_hit.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class KnowledgeBaseManager;

class ColorSearchPic {
public:
    ColorSearchPic();
    ~ColorSearchPic();
    ColorSearchPic(const ColorSearchPic&) = delete;
    ColorSearchPic& operator=(const ColorSearchPic&) = delete;

    // Reads every stored palette. A palette that cannot be decoded is left
    // out with an error line; database errors are raised (nothing is kept
    // then, so the next request reads again).
    void init_color_data();

    // File identifiers whose closest palette colour is nearer than
    // `distance`, closest first. Empty while nothing is loaded or when the
    // colour text cannot be read. Never throws.
    std::vector<std::int64_t> color_image_search(const std::string& color, double distance);

    // Loads the palettes if none are loaded or the stored ones changed, then
    // the hits of color_image_search.
    // Files whose row or folder is gone are skipped. Database errors are
    // raised.
    SearchHits specific_color_image_search(const std::string& color, double distance = 20);

    bool is_loaded() const { return loaded_; }
    // How many times the palettes were read (tests).
    int loads() const { return loads_; }
    size_t row_count() const { return held_.lab.size(); }
    const std::optional<std::vector<std::int64_t>>& id_list() const { return id_list_; }

private:
    // Indexes into id_list_ of the pictures nearer than `distance`, closest
    // first, ties in file order; empty when nothing is loaded or the colour
    // cannot be read. Never throws.
    std::vector<std::uint32_t> nearest_pictures(const std::string& color, double distance) const;

    std::unique_ptr<KnowledgeBaseManager> sql_;
    // The pictures in file order; the vectors below hold one entry each.
    std::optional<std::vector<std::int64_t>> id_list_;
    // What is held of the pictures of id_list_, one entry each, read in one
    // pass and replaced whole.
    struct Held {
        // Where each picture lives: `has_file` is false for a palette whose
        // file row is gone (never a hit). The relative paths one after
        // another in `paths`, each ending at its `path_end`.
        std::vector<bool> has_file;
        std::vector<qint64> folder_ids;
        std::vector<std::optional<qint64>> frame_seconds;
        std::vector<qsizetype> path_end;
        QString paths;
        // The colour table: one row per palette colour, the rows of one
        // picture contiguous and in palette order, each with its picture's
        // index.
        std::vector<std::uint32_t> row_picture;
        LabColumns lab;
    };
    Held held_;
    bool loaded_ = false;
    qint64 loaded_version_ = -1;
    int loads_ = 0;
};
