#include "app/command_line_output.h"
#include "app/modes.h"
#include "exec/launchd_job.h"
#include "model/helper_version.h"
#include "model/reply_writer.h"
#include "readers/neighbors.h"
#include "readers/system_reader.h"
#include "text/text.h"

#include <cstdlib>

namespace halvorine {

void runDump() {
    prepareCommandLineMode();
    SystemReader reader;
    HelperReply reply;
    reply.protocolVersion = currentProtocolVersion;
    reply.helperVersion = currentHelperVersion();
    reply.neighbors = parseNeighbors(runAsLaunchdJob("/usr/sbin/arp", {"-an"}).value_or(""));
    reply.macState = reader.readMacState();
    std::optional<std::string> document = encodeReply(reply, WriterSetting::dump);
    if (document && isValidUtf8(*document)) printLine(*document);
    std::exit(0);
}

}  // namespace halvorine
