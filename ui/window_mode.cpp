/*
 * Loads the window module from the bundle and hands control to its exported entry, whose result is
 * passed back; a failed load or lookup gives one line on standard error instead.
 */
#include "ui/window_mode.h"

#include "platform/bundle.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

namespace halvorine {

std::filesystem::path windowModulePath(const std::filesystem::path& bundle) {
    return bundle / "Contents" / "PlugIns" / "halvorine-window.so";
}

int runWindowMode() {
    std::filesystem::path module = windowModulePath(mainBundlePath());
    // Kept loaded for the life of the process: GUI libraries do not survive being unloaded.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A null handle must not reach dlsym, which would take it as RTLD_DEFAULT and search the whole
    // program.
    auto entry = handle ? reinterpret_cast<WindowModuleEntry>(::dlsym(handle, windowModuleEntry)) : nullptr;
    if (!entry) {
        // Covers either failing step; reading it clears it, so it is kept for the line below.
        const char* reason = ::dlerror();
        std::string line = "Halvorine Helper: the window cannot open because its module could not be loaded (" +
                           std::string(reason ? reason : module.string()) + ").\n";
        [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
        return windowUnavailableStatus;
    }
    return entry();
}

}  // namespace halvorine
