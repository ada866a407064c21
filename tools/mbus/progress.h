// Progress of a long run: a bar redrawn in place on a terminal, plain lines
// at every tenth otherwise (logs, pipes, CI).
#pragma once

#include <chrono>
#include <cstdio>

namespace mbus {

class Progress {
public:
    Progress(const char* what, long total, std::FILE* out = stderr);
    // Reports `done` of the total; cheap enough to call for every item.
    void Update(long done);
    // Completes the bar or the lines.
    void Finish();

private:
    void Draw(long done);

    const char* what_;
    long total_;
    std::FILE* out_;
    bool terminal_;
    long lastTenth_ = -1;
    std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace mbus
