#include "app/command_line_output.h"
#include "app/modes.h"
#include "model/helper_version.h"
#include "model/reply_writer.h"
#include "readers/system_reader.h"
#include "text/text.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace halvorine {

void runDump(const std::vector<std::filesystem::path>& createdDirectories) {
    // Said once, before standard error is closed to libraries, so that fields missing for this
    // reason are not taken for the machine's.
    if (std::optional<std::string> problem = systemReadingProblem()) {
        std::string line = *problem + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    prepareCommandLineMode();
    SystemReader reader;
    HelperReply reply;
    reply.protocolVersion = currentProtocolVersion;
    reply.helperVersion = currentHelperVersion();
    reply.neighbors = reader.readNeighbors();
    reply.macState = reader.readMacState();
    std::optional<std::string> document = encodeReply(reply, WriterSetting::dump);
    int status = 0;
    if (document && isValidUtf8(*document) && !printLine(*document, "the document")) status = 1;
    // Only an empty directory goes: whatever another process put there meanwhile stays.
    for (const std::filesystem::path& directory : createdDirectories) ::rmdir(directory.c_str());
    std::exit(status);
}

}  // namespace halvorine
