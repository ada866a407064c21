/*
 * Shows how far a run has got, in one of two ways chosen at construction. On a terminal it
 * rewrites a 40-column bar in place after a carriage return, at most once per 100 ms. Elsewhere it
 * prints a line each time the completed tenth changes. Finish always leaves the full total shown.
 */
#include "progress.h"

#include <unistd.h>

#include <string>

namespace mbus {

namespace {
constexpr int kBarWidth = 40;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
}  // namespace

Progress::Progress(const char* what, long total, std::FILE* out)
    : what_(what), total_(total > 0 ? total : 1), out_(out), terminal_(isatty(fileno(out)) != 0) {}

void Progress::Update(long done) {
    if (terminal_) {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastDraw_ < kRedrawInterval) return;
        lastDraw_ = now;
        Draw(done);
        return;
    }
    // Integer tenths of a total of 250: done 24 gives 0 and done 25 gives 1, printed as 10%.
    const long tenth = done * 10 / total_;
    if (tenth == lastTenth_) return;
    lastTenth_ = tenth;
    std::fprintf(out_, "%s: %ld/%ld (%ld%%)\n", what_, done, total_, tenth * 10);
}

void Progress::Finish() {
    if (terminal_) {
        Draw(total_);
        std::fputc('\n', out_);
    } else if (lastTenth_ != 10) {
        Update(total_);
    }
    std::fflush(out_);
}

void Progress::Draw(long done) {
    const int filled = static_cast<int>(done * kBarWidth / total_);
    const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                            std::string(static_cast<std::size_t>(kBarWidth - filled), ' ');
    std::fprintf(out_, "\r%s [%s] %3ld%% %ld/%ld", what_, bar.c_str(), done * 100 / total_, done,
                 total_);
    std::fflush(out_);
}

}  // namespace mbus
