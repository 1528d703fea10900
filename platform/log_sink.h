#pragma once

#include <string>
#include <string_view>

namespace halvorine {

// Where the agent's few info-level messages go.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void info(std::string_view message) = 0;
};

// The system log for a subsystem and category, opened once on first use: syslog(3) with the
// subsystem as ident, at LOG_INFO, the category in front of each message.
LogSink& systemLog(const std::string& subsystem, const std::string& category);

}  // namespace halvorine
