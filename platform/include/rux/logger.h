/// @file
/// RuxOS logger component as the message bus client uses it.
///
/// The client asks RootLogger() whether a level is enabled before it composes
/// anything, then hands LogImpl the finished text. All three operations accept
/// concurrent callers, and the root logger is never destroyed, so it still
/// answers during exit-time destruction.
#pragma once

#include <functional>
#include <string>

/// The logger component of the platform.
namespace rux::logger {

/// Severity of a record, in rising order.
enum class LogLevel : int {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Critical = 5,
};

/// One record as handed to a sink. The message may be moved from.
struct LogRecord {
    LogLevel level;        ///< the record's severity
    const char* file;      ///< source file of the call that logged it
    int line;              ///< line in that file
    const char* function;  ///< function that logged it
    std::string& message;  ///< the finished text
};

/// Receives every record at or above the threshold; called by many threads
/// at once.
using LogSink = std::function<void(const LogRecord&)>;

/// A logger: the root logger of the process answers every caller.
class __attribute__((visibility("default"))) RUXLogger {
public:
    /// The process's root logger. The caller does not own it.
    static RUXLogger& RootLogger();

    virtual ~RUXLogger();

    /// Not copyable: a logger owns its state.
    RUXLogger(const RUXLogger&) = delete;
    RUXLogger& operator=(const RUXLogger&) = delete;

    /// Whether records of `level` are written.
    virtual bool IsEnabled(LogLevel level) const;

    /// Writes one record. `message` may be taken by the logger.
    void LogImpl(LogLevel level, const char* file, int line, const char* function,
                 std::string& message);

    // Host extensions, not used by the client library.

    /// Records below `level` are dropped. The initial threshold comes from the
    /// environment variable RUX_LOG_LEVEL (a number or a level name), default
    /// Warning; a value that is neither is reported once on stderr and the
    /// default applies.
    void SetThreshold(LogLevel level);
    /// The current threshold.
    LogLevel Threshold() const;

    /// Replaces the default sink (one line per record on stderr); an empty
    /// sink restores it. Returns the previous sink.
    LogSink SetSink(LogSink sink);

    /// Name of a level as the default sink prints it ("error", ...).
    static const char* LevelName(LogLevel level);

    /// Parses a number or a level name; returns false if it is neither.
    static bool ParseLevel(const std::string& text, LogLevel& level);

protected:
    RUXLogger();

private:
    struct State;
    State* state_;
};

}  // namespace rux::logger
