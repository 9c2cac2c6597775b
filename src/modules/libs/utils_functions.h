#pragma once
// Thumbnail paths and file facts, the thumbnail record, result tiles and the
// item information, under one include.

#include "modules/libs/item_info.h"
#include "modules/libs/result_tiles.h"
#include "modules/libs/thumbnail_media.h"
#include "modules/libs/thumbnail_paths.h"
#include "modules/libs/thumbnail_record.h"
