// The command's output files: written in full under a temporary name, then renamed into place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/array_io.hpp"

namespace brovatil::cli {

// An output file that appears under its name only when complete, as a file the user set up is
// expected to stay: the content goes to a temporary file beside the file actually written (the
// end of a chain of symbolic links at `path`), created when the object is made, so that an
// unwritable place, or an existing file the user may not write, is reported before any work.
// commit() gives the temporary file the permissions of the file it replaces (a new one those of
// a plain new file), flushes it to the disk, renames it into place and flushes the directory, so
// a finished run survives a power loss. Until then, and if commit() is never reached (an error, a
// signal), the temporary file is removed and the file at `path` is left untouched.
class PendingFile {
public:
    explicit PendingFile(std::string path);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    const std::string& path() const { return path_; }
    // The format of a file of values (.npy or .csv); files of codes are written as text.
    FileFormat format() const { return formatOfPath(path_); }
    // Writes the whole content to the temporary file (replacing anything written before).
    void write(std::string_view content);
    void write(const NumericArray& array);
    // Writes `content` at byte `offset` of the temporary file, for content written out of order.
    void writeAt(uint64_t offset, std::string_view content);
    // Moves the temporary file onto the target.
    void commit();

private:
    void discard() noexcept;
    [[noreturn]] void failWrite(int error) const;

    std::string path_;    // as the user named it, for messages
    std::string target_;  // the file written: path_ with its symbolic links followed
    std::string temporaryPath_;
    int descriptor_ = -1;
    int cleanupSlot_ = -1;  // index in the signal handler's list of temporary files, or -1
    bool committed_ = false;
};

// Writes `array` to `path` in the format of its extension, through a PendingFile.
void writeArray(const std::string& path, const NumericArray& array);

// A rows by columns array written to a PendingFile block of columns by block of columns, so that
// it is never held whole: .npy in Fortran order, whose columns are contiguous, and .csv with every
// field padded with spaces to one width, so each block's part of every line has its place.
class ColumnStreamWriter {
public:
    ColumnStreamWriter(PendingFile& file, int64_t rows, int64_t columns, bool complex);
    // Appends the next block.columns columns; block.rows must be `rows`. A real block of a complex
    // array is written with zero imaginary parts.
    void append(const NumericArray& block);
    int64_t columnsWritten() const { return written_; }

private:
    PendingFile& file_;
    int64_t rows_;
    int64_t columns_;
    bool complex_;
    uint64_t dataStart_ = 0;  // .npy: the size of the header
    size_t fieldWidth_ = 0;   // .csv
    int64_t written_ = 0;
};

// Removes the temporary file of every PendingFile, then lets the signal end the process as it
// would have; installed for every signal whose default action ends the process, so that no
// temporary file outlives the run. SIGPIPE and SIGXFSZ are ignored instead: a write to a closed
// pipe or beyond the file size limit then fails, and the command reports it.
void installInterruptCleanup();

}  // namespace brovatil::cli
