/*
 * test_dir.h: a private temporary directory for one test, removed with
 * everything in it when the test ends.
 */
#ifndef KOV_TEST_DIR_H
#define KOV_TEST_DIR_H

#include <string>
#include <vector>

namespace kovtest {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

/* The whole content of a file ("" when it cannot be read). */
std::string read_file(const std::string &path);
void write_text(const std::string &path, const std::string &text);

/* The names in dir that start with ".kovtmp." (the temporary files of the
 * writers of new files and outputs). */
std::vector<std::string> temporaries(const std::string &dir);

} // namespace kovtest

#endif
