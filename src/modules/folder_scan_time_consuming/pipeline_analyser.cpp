#include "modules/folder_scan_time_consuming/image_scan.h"

std::unique_ptr<BatchAnalyser> make_pipeline_analyser(bool)
{
    throw std::runtime_error("the analysis pipeline is not available in this build");
}
