#pragma once
// Thumbnail paths and file facts, the thumbnail record, result tiles and the
// item information, under one include.

#include "modules/libs/core/item_info.h"
#include "modules/libs/core/result_tiles.h"
#include "modules/libs/core/thumbnail_media.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/libs/core/thumbnail_record.h"
