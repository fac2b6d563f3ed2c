// Result files: the per-file output opener and one writer per format. The
// writers format a finished run (results.h) into a stream; fout_factory
// decides where that stream goes.
#pragma once

#include <cstddef>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "../options.h"
#include "../results.h"

// Opens the output of one format after another for one input file: a file
// named base + extension, or standard output when the base is "-". A file is
// written under a temporary name beside its target and renamed over it only
// once it is complete, so a failed write never replaces an earlier result; a
// name that is a symbolic link keeps it, and the file it points to is replaced.
class fout_factory {
public:
    explicit fout_factory(const std::string & base);
    ~fout_factory();
    fout_factory(const fout_factory &) = delete;
    fout_factory & operator=(const fout_factory &) = delete;

    // Makes the stream of the next format. False (after a message) when the
    // format must be skipped: the file cannot be created, or standard output
    // already took a format for this input. A format opened before and not
    // committed is dropped first, as the factory's end drops it.
    bool open(const char * extension, const char * writer_name);

    // Finishes the format opened last: flushes it and, for a file, moves it
    // into place. False (after a message) when anything could not be
    // written; the previous file of that name, if any, is then left alone.
    bool commit();

    std::ostream & stream();
    const std::string & path() const { return base_path; }

    std::string base_path;
    size_t base_length;
    bool is_stdout;
    bool used_stdout = false;

private:
    void discard();

    std::unique_ptr<std::ofstream> file_;
    std::string target_path_;  // the file replaced: base_path, or where its symbolic link points
    std::string temp_path_;
    std::string writer_name_;
    bool direct_ = false;  // writing straight to a non-regular file (a device or pipe)
    bool open_ = false;
};

// What every writer reads besides the run itself.
struct writer_input {
    const run_result & run;
    const olvex_params & params;
    const std::vector<std::vector<float>> & pcmf32s;
};

void output_txt(std::ostream & out, const writer_input & in);
void output_vtt(std::ostream & out, const writer_input & in);
void output_srt(std::ostream & out, const writer_input & in);
void output_csv(std::ostream & out, const writer_input & in);
void output_lrc(std::ostream & out, const writer_input & in);
void output_score(std::ostream & out, const writer_input & in);
void output_json(std::ostream & out, const writer_input & in, const model_info & model);

// Writes the karaoke video script for the input file of n_samples samples.
// False (after a message, nothing written) when the font cannot be opened.
bool output_wts(std::ostream & out, const writer_input & in, const std::string & input_path, size_t n_samples);

// Text of a number as the stream's default format prints it (%g).
std::string format_general(double value);
