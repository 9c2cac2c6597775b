#include "modules/libs/media/video_reader.h"

#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>
#include <unistd.h>

#include <vector>

namespace {

using OpenFunction = VideoReader* (*)(const char* path);

struct Module {
    OpenFunction open = nullptr;
    std::string error;
};

std::string own_folder()
{
    return QFile::encodeName(QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath())
        .toStdString();
}

Module load_module()
{
    // Next to the program (installed, and every program of the build), then
    // in the build's output folder (test programs live elsewhere). Never a
    // search of the library path: a file of that name elsewhere is not ours.
    std::vector<std::string> candidates{own_folder() + "/" + kVideoReaderModule};
#ifdef ORIVENTA_VIDEO_READER_DIR
    candidates.push_back(std::string(ORIVENTA_VIDEO_READER_DIR) + "/" + kVideoReaderModule);
#endif
    Module module;
    for (const std::string& file : candidates) {
        if (::access(file.c_str(), F_OK) != 0)
            continue;
        // Kept loaded for the life of the process: readers may outlive any
        // one caller, and unloading FFmpeg is not safe.
        void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            module.error = "the video module cannot be loaded: " + std::string(why ? why : file);
            return module;
        }
        module.open = reinterpret_cast<OpenFunction>(::dlsym(handle, "oriventa_open_video_reader"));
        if (!module.open)
            module.error = "the video module " + file + " has no reader";
        return module;
    }
    module.error = std::string("the video module ") + kVideoReaderModule + " is missing next to the program";
    return module;
}

const Module& module()
{
    static const Module loaded = load_module();
    return loaded;
}

} // namespace

std::unique_ptr<VideoReader> open_video_reader(const std::string& path, std::string* error)
{
    const Module& m = module();
    if (!m.open) {
        if (error)
            *error = m.error;
        return nullptr;
    }
    return std::unique_ptr<VideoReader>(m.open(path.c_str()));
}
