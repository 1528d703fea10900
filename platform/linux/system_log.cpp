#include "platform/log_sink.h"

#include <syslog.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace halvorine {

namespace {

class SyslogSink final : public LogSink {
public:
    SyslogSink(std::string subsystem, std::string category) : ident_(std::move(subsystem)), category_(std::move(category)) {
        // syslog keeps the ident pointer, so it must live as long as the process logs.
        ::openlog(ident_.c_str(), LOG_PID, LOG_USER);
    }

    void info(std::string_view message) override {
        ::syslog(LOG_INFO, "[%s] %.*s", category_.c_str(), static_cast<int>(message.size()), message.data());
    }

private:
    const std::string ident_;
    const std::string category_;
};

}  // namespace

LogSink& systemLog(const std::string& subsystem, const std::string& category) {
    static std::mutex mutex;
    // Never destroyed: a log may be written while the process exits.
    static auto* const sinks = new std::map<std::pair<std::string, std::string>, std::unique_ptr<LogSink>>;
    std::lock_guard lock(mutex);
    std::unique_ptr<LogSink>& sink = (*sinks)[{subsystem, category}];
    if (!sink) sink = std::make_unique<SyslogSink>(subsystem, category);
    return *sink;
}

}  // namespace halvorine
