// A fresh folder of its own under the system's temporary folder, removed
// with everything in it when the object goes. Tests that write files use
// it rather than fixed names, so that two checkouts (or two test programs)
// running at once never write over each other's files.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace test_support {

class scratch_dir {
public:
    scratch_dir() : owner_(getpid()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "olvex-test-XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) {
            path_ = tmpl;
        }
    }
    ~scratch_dir() {
        // A death test's child that ends through exit() runs the static
        // destructors of its parent's objects: the folder is the parent's.
        if (path_.empty() || getpid() != owner_) {
            return;
        }
        // a test may have taken its own permissions away to provoke an error
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir & operator=(const scratch_dir &) = delete;

    const std::filesystem::path & path() const { return path_; }
    std::filesystem::path operator/(const std::string & name) const { return path_ / name; }

private:
    pid_t owner_;
    std::filesystem::path path_;
};

} // namespace test_support
