// What keeps the batch writing only its own outputs: DST's path resolved in
// full, its folders opened without following links, the logs checked
// against their inputs.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch_platform.hpp"
#include "names.hpp"
#include "resolve.hpp"
#include "tree.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// A file system of folders, links (to their targets) and files; what is not
// named is missing.
struct FakeSystem {
    std::map<std::string, kb::Look> entries;
    // Every path looked up, in order, so that a test can tell what was never asked for.
    std::vector<std::string> asked;

    // A default Look stands for a missing entry, so the tests rely on that being its initial kind.
    kb::Look operator()(const std::string& path) {
        asked.push_back(path);
        auto found = entries.find(path);
        return found == entries.end() ? kb::Look{} : found->second;
    }
};

kb::Look folder() {
    return kb::Look{kb::LOOK_FOLDER, "", ""};
}
// The target is kept as written; resolving a relative one against the link's own folder is left to
// the code under test.
kb::Look link_to(const std::string& target) {
    return kb::Look{kb::LOOK_LINK, target, ""};
}

// /w/up leads from /w to /b by way of "..", /w/l1 and /w/l2 lead to each other without end, and
// /w/bad fails with the error text "no". Names not listed, such as /w/new, are missing.
FakeSystem tree() {
    FakeSystem fs;
    fs.entries = {{"/w", folder()},
                  {"/w/sv", folder()},
                  {"/w/svlink", link_to("sv")},
                  {"/b", folder()},
                  {"/b/c", folder()},
                  {"/w/deep", link_to("/b/c")},
                  {"/w/up", link_to("../b")},
                  {"/w/f", kb::Look{kb::LOOK_OTHER, "", ""}},
                  {"/w/l1", link_to("l2")},
                  {"/w/l2", link_to("/w/l1")},
                  {"/w/bad", kb::Look{kb::LOOK_FAILED, "", "no"}}};
    return fs;
}

// Links must be followed before a ".." is applied. /w/deep leads to /b/c, so /w/deep/../x is /b/x;
// cancelling the text "deep/.." first would give /w/x. Below a missing part there is nothing to
// follow, so there ".." just removes the part before it.
TEST(BatchResolve, EveryLinkIsResolvedADotDotAfterOneIncluded) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/w/nonexist/../svlink", "/w/sv"},  // a missing part, then back to a link
        {"/w/svlink/new/x", "/w/sv/new/x"},  // missing parts below a link
        {"/w/deep/../x", "/b/x"},            // .. goes to the parent of where the link leads
        {"/w/up/c", "/b/c"},                 // a relative target with ..
        {"/w/new/a/../../svlink", "/w/sv"},  // two missing parts undone
        {"/w/new/../../b/./c//", "/b/c"},    // past the last real part
        {"/w/svlink", "/w/sv"},
        {"/w/f", "/w/f"},  // a file at the end
        {"/../w/./sv", "/w/sv"},
        {"/", "/"},
    };
    for (const auto& [path, want] : cases) {
        FakeSystem fs = tree();
        std::string real;
        std::string error;
        EXPECT_EQ(kb::resolve_path(path, std::ref(fs), real, error), kb::RESOLVED) << path;
        EXPECT_EQ(real, want) << path;
    }
}

TEST(BatchResolve, NothingBelowAMissingPartIsLookedAt) {
    FakeSystem fs = tree();
    std::string real;
    std::string error;
    // std::ref makes the lookups run on this fs; a copy would keep the list of asked paths to
    // itself. /w/new is missing, so the svlink below it stays plain text, although /w/svlink is a
    // link.
    ASSERT_EQ(kb::resolve_path("/w/new/svlink/x", std::ref(fs), real, error), kb::RESOLVED);
    EXPECT_EQ(real, "/w/new/svlink/x");
    EXPECT_EQ(fs.asked, (std::vector<std::string>{"/w", "/w/new"}));
}

TEST(BatchResolve, PartsThatExistAreSpelledAsTheirFoldersListThem) {
    // /x folds case: "data" opens the folder listed as "Data"; /y does not
    // fold, and its "data" does not exist beside "Data".
    const std::map<std::string, std::vector<std::string>> folders = {
        {"/", {"x", "y"}}, {"/x", {"Data", "b"}}, {"/x/Data", {"out"}}, {"/y", {"Data"}}};
    // Existence as the two file systems would report it: the keys of folders, plus /x/b, which is
    // no folder and so has no listing.
    auto exists = [&folders](const std::string& path) {
        std::string key = path;
        if (key.compare(0, 3, "/x/") == 0) {
            // Only the four characters after "/x/" are folded. For /x/data/out they are "data",
            // which folds to DATA, so the key becomes /x/Data followed by "/out".
            key = "/x/" + kb::fold_name(key.substr(3, 4), true) == "/x/DATA" ? "/x/Data" + key.substr(7) : key;
        }
        return folders.count(key) != 0 || key == "/x/b";
    };
    // at() throws for a name that is not a key, so listing a folder by the spelling asked for,
    // /x/data, instead of the listed one would fail the test.
    auto list = [&folders](const std::string& folder) { return folders.at(folder); };
    // A part that exists takes its listed spelling, and parts that do not exist keep the one
    // given. So DATA becomes Data while new/more stays, and /y/data stays as it is although /y
    // lists Data.
    EXPECT_EQ(kb::listed_spelling("/x/data/out", exists, list), "/x/Data/out");
    EXPECT_EQ(kb::listed_spelling("/x/DATA/new/more", exists, list), "/x/Data/new/more");
    EXPECT_EQ(kb::listed_spelling("/x/b", exists, list), "/x/b");
    EXPECT_EQ(kb::listed_spelling("/y/data/out", exists, list), "/y/data/out");
    EXPECT_EQ(kb::listed_spelling("/y/Data", exists, list), "/y/Data");
    EXPECT_EQ(kb::listed_spelling("/", exists, list), "/");
}

// A file may end a path but not stand on the way, and a ".." after it does not undo that: /w/f/..
// is refused just like /w/f/x. The error then holds the path of the file, while for a failed look
// it holds the text of that failure.
TEST(BatchResolve, LoopsFilesOnTheWayAndFailuresStop) {
    FakeSystem fs = tree();
    std::string real;
    std::string error;
    EXPECT_EQ(kb::resolve_path("/w/l1/x", std::ref(fs), real, error), kb::RESOLVE_LOOP);
    EXPECT_EQ(kb::resolve_path("/w/f/x", std::ref(fs), real, error), kb::RESOLVE_NOT_FOLDER);
    EXPECT_EQ(error, "/w/f");
    EXPECT_EQ(kb::resolve_path("/w/f/..", std::ref(fs), real, error), kb::RESOLVE_NOT_FOLDER);
    EXPECT_EQ(kb::resolve_path("/w/bad/x", std::ref(fs), real, error), kb::RESOLVE_FAILED);
    EXPECT_EQ(error, "no");
}

#ifndef _WIN32

// A scratch folder of the test's own, removed at the end.
struct Scratch {
    std::string path;
    Scratch() {
        // mkdtemp writes the unique name over the X's in place, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/batch-outputs-XXXXXX";
        path = mkdtemp(name);
    }
    // remove_all deletes symbolic links themselves and does not go into their targets.
    ~Scratch() { std::filesystem::remove_all(path); }
    std::string at(const std::string& rel) const { return path + "/" + rel; }
};

// A failed ASSERT leaves only this helper, not the test that called it.
void write(const std::string& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0) << path;
    // The :: is needed to reach the system call, which this function's own name hides.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// Splits the path at its last slash because read_own takes a folder and a name; the paths from
// Scratch::at always hold one.
std::string read(const std::string& path) {
    std::string bytes;
    std::size_t cut = path.rfind('/');
    kb::read_own(path.substr(0, cut), path.substr(cut + 1),
                 [&bytes](const char* data, std::size_t n) { bytes.append(data, n); });
    return bytes;
}

// The first call makes sub/inner below dst. Then sub is replaced by a link into the source tree,
// and the second call must refuse instead of making inner through it.
TEST(BatchOutputs, AFolderMadeThenSwappedForALinkIsRefusedAtTheNextRun) {
    Scratch s;
    ASSERT_EQ(mkdir(s.at("dst").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(s.at("src").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(s.at("src/sub").c_str(), 0777), 0);
    kb::Tree tree;
    tree.folders.push_back(kb::Folder{kb::add_string(tree.folder_paths, ""), 1});
    // src/sub exists but src/sub/inner does not, so an inner found there later could only have
    // been made through the link.
    tree.folders.push_back(kb::Folder{kb::add_string(tree.folder_paths, "sub/inner"), 0});
    kb::OutFolder dst;
    std::string error;
    ASSERT_TRUE(kb::open_dst(s.at("dst"), dst, error)) << error;
    kb::OutFolder out;
    kb::State state = kb::PENDING;
    ASSERT_TRUE(kb::output_folder(dst, tree, 1, out, state, error)) << error;
    kb::close_folder(out);
    // The count of removed entries must exceed 0, which also proves that the first call really
    // made dst/sub.
    ASSERT_GT(std::filesystem::remove_all(s.at("dst/sub")), 0U);
    // A relative target is resolved from the folder that holds the link, so this leads from dst to
    // src/sub.
    ASSERT_EQ(symlink("../src/sub", s.at("dst/sub").c_str()), 0);
    EXPECT_FALSE(kb::output_folder(dst, tree, 1, out, state, error));
    EXPECT_EQ(state, kb::NOT_RUN);
    // The message names the part that is the link, sub, and not the whole sub/inner.
    EXPECT_EQ(error, "output folder is a link: sub");
    struct stat st;
    EXPECT_NE(stat(s.at("src/sub/inner").c_str(), &st), 0);  // nothing made through the link
    kb::OutFolder seen;
    // A lookup tells the two cases apart: a link on the way is FOLDER_LINK, a part that is not
    // there is FOLDER_MISSING.
    EXPECT_EQ(kb::open_below(dst, "sub/inner", false, seen, error), kb::FOLDER_LINK);
    EXPECT_EQ(kb::open_below(dst, "new/inner", false, seen, error), kb::FOLDER_MISSING);
    kb::close_folder(dst);
}

// Each log that must be refused has contents of its own, read back after the attempt, because a
// log opened and emptied before it was checked would already have destroyed them.
TEST(BatchOutputs, ALogThatIsItsInputOrALinkIsNeitherEmptiedNorFollowed) {
    Scratch s;
    ASSERT_EQ(mkdir(s.at("dst").c_str(), 0777), 0);
    write(s.at("dst/own.log"), "input data");
    write(s.at("elsewhere"), "other data");
    ASSERT_EQ(symlink("../elsewhere", s.at("dst/linked.log").c_str()), 0);
    // The input is itself a link to the file that has the log's name, so the clash shows only when
    // the identity of the files is compared and not their paths.
    ASSERT_EQ(symlink("dst/own.log", s.at("own.rec").c_str()), 0);
    write(s.at("dst/old.log"), "an old log");
    write(s.at("other.rec"), "another input");
    // A second name for the same file: hard.log is no symbolic link, yet emptying it would empty
    // other.rec.
    ASSERT_EQ(link(s.at("other.rec").c_str(), s.at("dst/hard.log").c_str()), 0);
    write(s.at("third.rec"), "a third input");
    // Moved rather than linked, so the file has one name only and nothing about it looks like a
    // link. Only its identity in the list of inputs gives it away.
    ASSERT_EQ(rename(s.at("third.rec").c_str(), s.at("dst/third.log").c_str()), 0);
    kb::OutFolder dst;
    std::string error;
    ASSERT_TRUE(kb::open_dst(s.at("dst"), dst, error));
    std::vector<kb::DirId> inputs(1);
    ASSERT_TRUE(kb::path_id(s.at("dst/third.log"), inputs[0]));
    std::intptr_t log = -1;
    EXPECT_EQ(kb::open_log(dst, "own.log", s.at("own.rec"), inputs, log, error), kb::LOG_IS_INPUT);
    EXPECT_EQ(read(s.at("dst/own.log")), "input data");
    EXPECT_EQ(kb::open_log(dst, "linked.log", s.at("own.rec"), inputs, log, error), kb::LOG_IS_LINK);
    EXPECT_EQ(read(s.at("elsewhere")), "other data");
    EXPECT_EQ(kb::open_log(dst, "hard.log", s.at("own.rec"), inputs, log, error), kb::LOG_IS_LINK);
    EXPECT_EQ(read(s.at("other.rec")), "another input");
    EXPECT_EQ(kb::open_log(dst, "third.log", s.at("own.rec"), inputs, log, error), kb::LOG_IS_OTHER_INPUT);
    EXPECT_EQ(read(s.at("dst/third.log")), "a third input");
    // ASSERT rather than EXPECT, since the next line closes the descriptor that only a successful
    // open sets.
    ASSERT_EQ(kb::open_log(dst, "old.log", s.at("own.rec"), inputs, log, error), kb::LOG_OPENED);
    close(static_cast<int>(log));
    // The accepted log comes back emptied, so its old text cannot mix with that of the new run.
    EXPECT_EQ(read(s.at("dst/old.log")), "");
    // The link is reported as a link although its target is an ordinary file.
    EXPECT_EQ(kb::kind_in(dst, "linked.log"), kb::NAME_LINK);
    EXPECT_EQ(kb::kind_in(dst, "old.log"), kb::NAME_FILE);
    EXPECT_EQ(kb::kind_in(dst, "none.log"), kb::NAME_MISSING);
    kb::close_folder(dst);
}

#endif

}  // namespace
