#pragma once
// Word files of over four million words (the simulated board reads such a file from disk piece
// by piece), written once per test process: building and writing one costs seconds in the
// sanitizer builds, and there a process runs a whole shard of tests, many of which replay the
// same long recording. A file is made of pieces of text, each repeated; it is written the
// first time its pieces are asked for and stays, unchanged, until the process ends, so a test
// must not write to it (one that changes its file makes its own).
#include <cstddef>
#include <string>
#include <vector>

namespace capitest {

// A piece of a word file: `text` (whole lines of words) written `repeats` times in a row.
struct RecordingPiece {
    std::string text;
    std::size_t repeats = 1;
};

// The path of a word file of `pieces`, in their order, in a folder of the test process's own.
// Call it from the test's thread.
const std::string& shared_recording(const std::vector<RecordingPiece>& pieces);

// The words (lines) of `text`.
std::size_t word_lines(const std::string& text);

}  // namespace capitest
