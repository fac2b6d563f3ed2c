#include "writers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

fout_factory::fout_factory(const std::string & base)
    : base_path(base), base_length(base.size()), is_stdout(base == "-") {}

fout_factory::~fout_factory() {
    // A format that was never committed is incomplete: drop it rather than
    // let it replace anything.
    discard();
}

void fout_factory::discard() {
    if (file_) {
        file_->close();
        file_.reset();
        if (!direct_) {
            std::remove(temp_path_.c_str());
        }
    }
    open_ = false;
}

std::ostream & fout_factory::stream() {
    if (file_) {
        return *file_;
    }
    return std::cout;
}

bool fout_factory::open(const char * extension, const char * writer_name) {
    // A format left uncommitted failed half-way (its writer gave up): it is
    // dropped, never moved over the earlier file of its name.
    discard();
    writer_name_ = writer_name;
    if (is_stdout) {
        if (used_stdout) {
            std::fprintf(stderr, "warning: Not appending multiple file formats to stdout\n");
            return false;
        }
        used_stdout = true;
        open_ = true;
        return true;
    }
    base_path.resize(base_length);
    base_path += extension;

    struct stat st;
    const bool exists = ::stat(base_path.c_str(), &st) == 0;
    direct_ = exists && !S_ISREG(st.st_mode);
    // A rename over a symbolic link would replace the link by a file of its
    // own and leave the file it points to as it was: the result is written
    // beside that file and renamed over it instead.
    target_path_ = base_path;
    struct stat link;
    if (exists && !direct_ && ::lstat(base_path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char * real = ::realpath(base_path.c_str(), nullptr)) {
            target_path_ = real;
            std::free(real);
        }
    }
    temp_path_ = direct_ ? base_path : target_path_ + ".tmp-" + std::to_string(::getpid());
    file_ = std::make_unique<std::ofstream>(temp_path_, std::ios::binary | std::ios::trunc);
    if (!file_->is_open()) {
        file_.reset();
        std::fprintf(stderr, "%s: failed to open '%s' for writing\n", "open", base_path.c_str());
        return false;
    }
    if (exists && !direct_) {
        // The replacement keeps the permissions of the file it replaces.
        ::chmod(temp_path_.c_str(), st.st_mode & 07777);
    }
    open_ = true;
    std::fprintf(stderr, "%s: saving output to '%s'\n", writer_name, base_path.c_str());
    return true;
}

bool fout_factory::commit() {
    if (!open_) {
        return true;
    }
    open_ = false;
    if (!file_) {
        std::cout.flush();
        if (!std::cout.good()) {
            std::cout.clear();
            std::fprintf(stderr, "%s: failed to write to standard output\n", writer_name_.c_str());
            return false;
        }
        return true;
    }
    file_->flush();
    file_->close();
    const bool written = !file_->fail();
    const int err = errno;
    file_.reset();
    if (!written) {
        std::fprintf(stderr, "%s: failed to write '%s' (%s)\n", writer_name_.c_str(), base_path.c_str(),
                     std::strerror(err));
        if (!direct_) {
            std::remove(temp_path_.c_str());
        }
        return false;
    }
    if (!direct_ && std::rename(temp_path_.c_str(), target_path_.c_str()) != 0) {
        std::fprintf(stderr, "%s: failed to write '%s' (%s)\n", writer_name_.c_str(), base_path.c_str(),
                     std::strerror(errno));
        std::remove(temp_path_.c_str());
        return false;
    }
    return true;
}
