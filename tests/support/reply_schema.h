/*
 * Gathers reply documents while the tests run and validates them together once they have ended.
 * Tests hand documents to a static store guarded by a mutex; the global environment's teardown
 * empties it, writes each document to a numbered file and runs the validator over them all. A
 * failed run becomes a test failure that names where the rejected documents came from.
 */
#pragma once

#include "tests/support/run_command.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace halvorine::testing {

// Every reply document an end-to-end test sees is kept and, when the test program ends, checked
// against docs/reply.schema.json by Debian's JSON Schema validator, all in one run.
class ReplySchemaCheck : public ::testing::Environment {
public:
    // The origin is free text that is only shown if the document is rejected.
    static void record(std::string document, std::string origin) {
        std::lock_guard lock(mutex());
        documents().push_back({std::move(document), std::move(origin)});
    }

    void TearDown() override {
        std::vector<Seen> seen;
        {
            std::lock_guard lock(mutex());
            // Swapping empties the store and lets the lock go before the slow work of writing
            // files and running the validator.
            seen.swap(documents());
        }
        if (seen.empty()) return;
        TemporaryDirectory dir;
        std::vector<std::string> files;
        for (size_t i = 0; i < seen.size(); ++i) {
            files.push_back((dir / (std::to_string(i) + ".json")).string());
            writeFile(files.back(), seen[i].document);
        }
        std::string validator = (sourceDirectory() / "tests" / "support" / "validate-reply").string();
        CommandResult result = runCommand(validator, files);
        if (result.exitStatus == 0) return;
        std::string report = result.out + result.err;
        for (size_t i = 0; i < seen.size(); ++i) {
            // Ties the validator's output back to a test: a document is blamed when its full path
            // followed by a colon appears. The directory before the number and the colon after the
            // name keep 1.json from matching 11.json.
            if (report.find(files[i] + ":") != std::string::npos) report += "\n" + files[i] + " came from " + seen[i].origin;
        }
        ADD_FAILURE() << "reply documents break docs/reply.schema.json:\n" << report;
    }

private:
    struct Seen {
        std::string document;
        std::string origin;
    };
    // Built on first use, so recording works even during static initialisation.
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    static std::vector<Seen>& documents() {
        static std::vector<Seen> instance;
        return instance;
    }
};

// Registered once per test program that includes this header.
inline ::testing::Environment* const replySchemaCheck = ::testing::AddGlobalTestEnvironment(new ReplySchemaCheck);

}  // namespace halvorine::testing
