#include "modules/libs/media/video_reader.h"

#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>
#include <unistd.h>

namespace {

using OpenFunction = VideoReader* (*)(const char* path);

struct Module {
    OpenFunction open = nullptr;
    std::string error;
};

// The running program's folder; empty when it cannot be told.
std::string own_folder()
{
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    return exe.isEmpty() ? std::string() : QFile::encodeName(QFileInfo(exe).absolutePath()).toStdString();
}

Module load_module()
{
    // Beside the program only, installed or in the build. Never a search of
    // the library path nor a folder named when the program was built: a
    // file of that name there is not necessarily ours, and an installed
    // program must not load what another user may put in a build's folder.
    const std::string folder = own_folder();
    const std::string file = folder + "/" + kVideoReaderModule;
    Module module;
    if (folder.empty() || ::access(file.c_str(), F_OK) != 0) {
        module.error = std::string("the video module ") + kVideoReaderModule + " is missing next to the program";
        return module;
    }
    // Kept loaded for the life of the process: readers may outlive any one
    // caller, and unloading FFmpeg is not safe.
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
