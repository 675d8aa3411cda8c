/*
 * argv.h: argument vectors for the entry points that take (argc, argv):
 * the words are copied and kept, and argv() is a null-terminated array of
 * char * into them, valid while the Argv lives.
 *
 *     kovtest::Argv args("first", {path, "--rraindex", "1"});
 *     kov_first(args.argc(), args.argv());
 */
#ifndef KOV_TEST_ARGV_H
#define KOV_TEST_ARGV_H

#include <string>
#include <vector>

namespace kovtest {

class Argv {
  public:
    explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string &w : words_)
            pointers_.push_back(w.data());
        pointers_.push_back(nullptr);
    }
    /* The command word, then the rest. */
    Argv(const std::string &command, std::vector<std::string> rest)
        : Argv(prepend(command, std::move(rest))) {}
    Argv(const Argv &) = delete;
    Argv &operator=(const Argv &) = delete;

    int argc() const { return static_cast<int>(words_.size()); }
    char **argv() { return pointers_.data(); }

  private:
    static std::vector<std::string> prepend(const std::string &first,
                                            std::vector<std::string> rest) {
        rest.insert(rest.begin(), first);
        return rest;
    }

    std::vector<std::string> words_;
    std::vector<char *> pointers_;
};

} // namespace kovtest

#endif
