#include "support/shared_recording.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

namespace capitest {

namespace {

// The process's folder of shared files, made at the first file and removed at the process's
// end; a child the test forks leaves it to its parent.
class SharedRecordingFolder {
public:
    ~SharedRecordingFolder() {
        if (path_.empty() || getpid() != owner_) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() {
        if (path_.empty()) {
            char tmpl[] = "/tmp/zt_shared_XXXXXX";
            if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
            path_ = tmpl;
            owner_ = getpid();
        }
        return path_;
    }
    std::map<std::string, std::string> files;  // each file's pieces (as key) and its path

private:
    std::string path_;
    pid_t owner_ = 0;
};

SharedRecordingFolder& shared_folder() {
    static SharedRecordingFolder f;
    return f;
}

std::string recording_key(const std::vector<RecordingPiece>& pieces) {
    std::string key;
    for (const RecordingPiece& p : pieces)
        key += std::to_string(p.text.size()) + ":" + std::to_string(p.repeats) + ":" + p.text;
    return key;
}

// Writes `piece` through a block of its repeats of about a MiB: a write per repeat of a short
// line would cost a call each.
void write_recording_piece(std::ofstream& out, const RecordingPiece& piece) {
    if (piece.text.empty() || piece.repeats == 0) return;
    const std::size_t per_block = std::max<std::size_t>(1, (std::size_t{1} << 20) / piece.text.size());
    std::string block;
    block.reserve(std::min(per_block, piece.repeats) * piece.text.size());
    for (std::size_t i = 0; i < per_block && i < piece.repeats; ++i) block += piece.text;
    const std::size_t in_block = block.size() / piece.text.size();
    std::size_t left = piece.repeats;
    for (; left >= in_block; left -= in_block) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.write(block.data(), static_cast<std::streamsize>(left * piece.text.size()));
}

}  // namespace

const std::string& shared_recording(const std::vector<RecordingPiece>& pieces) {
    SharedRecordingFolder& f = shared_folder();
    const std::string key = recording_key(pieces);
    const auto known = f.files.find(key);
    if (known != f.files.end()) return known->second;
    const std::string path = f.path() + "/recording" + std::to_string(f.files.size()) + ".txt";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const RecordingPiece& p : pieces) write_recording_piece(out, p);
        out.flush();
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    return f.files.emplace(key, path).first->second;
}

std::size_t word_lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace capitest
