#pragma once

#include "platform/launchd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace halvorine::testing {

// Sanitizer builds run the helper several times slower, and a loaded machine more so. Bounds
// that tell a 4-second stall from a clean run hold in plain builds; under a sanitizer they are
// scaled by this and only show that the run ends.
#if defined(HALVORINE_ADDRESS_SANITIZER) || defined(HALVORINE_THREAD_SANITIZER)
inline constexpr int slowBuildFactor = 3;
#else
inline constexpr int slowBuildFactor = 1;
#endif

// Processor time of the calling thread. A bound on how much work a call does holds against it
// however busy the machine is, where the wall clock would count the time others ran.
inline std::chrono::nanoseconds threadProcessorTime() {
    struct timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A fresh private directory under the system's temporary directory, removed with everything
// in it when the test ends.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "halvorine-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, const std::string& contents, mode_t mode = 0644) {
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << contents;
    }
    ::chmod(path.c_str(), mode);
}

// A small executable script; the interpreter line is added.
inline void writeScript(const std::filesystem::path& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body, 0755);
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::filesystem::path sourceDirectory() { return HALVORINE_SOURCE_DIR; }
inline std::filesystem::path bundleDirectory() { return HALVORINE_BUNDLE_DIR; }
inline std::filesystem::path helperExecutable() {
    return bundleDirectory() / "Contents" / "MacOS" / "halvorine-helper";
}
inline std::string launchctlStandIn() {
    return launchctlInBundle(bundleDirectory()).string();
}
// Published real macOS captures and the public JSON parsing suite, used in place from the
// shared folder beside the checkout.
inline std::filesystem::path macosCaptures() { return sourceDirectory() / ".." / "shared" / "fixtures" / "macos"; }
inline std::filesystem::path jsonParsingSuite() {
    return sourceDirectory() / ".." / "shared" / "fixtures" / "json-test-suite" / "test_parsing";
}

// Under CI (CI=true) nothing the suite depends on may be missing: a check that cannot run
// there fails rather than passing by skipping.
inline bool underContinuousIntegration() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

}  // namespace halvorine::testing

// For a test that reads something kept outside the project: when `where` is missing, a skip
// naming it (a checkout without the shared folder beside it), or a failure under CI.
#define HALVORINE_NEED_OUTSIDE_FIXTURE(where)                                                            \
    do {                                                                                                \
        const std::filesystem::path needed_ = (where);                                                  \
        if (!std::filesystem::exists(needed_)) {                                                        \
            if (::halvorine::testing::underContinuousIntegration()) FAIL() << "missing under CI: " << needed_; \
            GTEST_SKIP() << "not present (no shared folder beside the checkout): " << needed_;          \
        }                                                                                               \
    } while (0)

// A check this machine cannot make (no root, no namespaces, a tool missing): skipped with the
// reason outside CI, a failure under CI.
#define HALVORINE_SKIP_UNLESS_CI(reason)                                                              \
    do {                                                                                              \
        if (::halvorine::testing::underContinuousIntegration()) FAIL() << "cannot run under CI: " << reason; \
        GTEST_SKIP() << reason;                                                                       \
    } while (0)
