// Configuration files: values persist, writes are atomic, names cannot leave the folder.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "sdk/tests/sdk_test_util.h"
#include "testing/temp_dir.h"

using namespace HostSDK;

namespace {

// A file that cannot be opened gives an empty string and no error, so a caller that compares two
// results has to rule out the empty one first.
std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test its own folder. The configuration directory is a setting of the whole process,
// so TearDown takes it back before dir is destroyed and before another test runs. SetUp names a
// cfg subfolder without creating it, which leaves that to the first write.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override { FBHostSetConfigDirectory(dir.path() + "/cfg"); }
    void TearDown() override { FBHostSetConfigDirectory(""); }
    kvrntest::TempDir dir{"fbsdk-test"};
};

// The inner scope ends the first object, so the second can know the values only from the file.
TEST_F(ConfigTest, ValuesPersistAcrossARestart) {
    {
        FBConfigFile c("@devicekvrn");
        EXPECT_EQ(c.Get("Main", "ServerIPAddr"), nullptr) << "absent is null";
        EXPECT_STREQ(c.Get("Main", "WorldScale", "1"), "1");
        EXPECT_TRUE(c.Set("Main", "ServerIPAddr", "127.0.0.1:4161"));
        EXPECT_TRUE(c.Set("Main", "WorldScale", "2.54"));
        // A line-based text file could split or trim this value at the equals sign, line break,
        // brackets, backslash or final space; it has to come back exactly.
        EXPECT_TRUE(c.Set("Main", "Odd", "a=b\nc [d] \\ "));
        EXPECT_STREQ(c.Get("Main", "ServerIPAddr"), "127.0.0.1:4161");
    }
    FBConfigFile again("@devicekvrn");
    EXPECT_STREQ(again.Get("Main", "ServerIPAddr"), "127.0.0.1:4161");
    EXPECT_STREQ(again.Get("Main", "WorldScale"), "2.54");
    EXPECT_STREQ(again.Get("Main", "Odd"), "a=b\nc [d] \\ ");
    // The section is part of the key: a name stored under Main is not found under Other.
    EXPECT_EQ(again.Get("Other", "ServerIPAddr"), nullptr);
    EXPECT_EQ(again.GetFilePath(), dir.path() + "/cfg/@devicekvrn.txt");
}

// Both objects are opened before either writes, so b has not seen A when it saves B. Its Set must
// therefore merge with what is on disk; writing only the values it holds would lose A.
TEST_F(ConfigTest, TwoWritersKeepEachOthersValues) {
    FBConfigFile a("shared"), b("shared");
    EXPECT_TRUE(a.Set("Main", "A", "1"));
    EXPECT_TRUE(b.Set("Main", "B", "2"));
    FBConfigFile c("shared");
    EXPECT_STREQ(c.Get("Main", "A"), "1");
    EXPECT_STREQ(c.Get("Main", "B"), "2");
}

// _exit runs no destructors or exit handlers and flushes no streams, so the child stops as a
// killed process would. Status 42 tells this end from the child's normal exit with 0.
void CrashNow() {
    _exit(42);
}

TEST_F(ConfigTest, ACrashDuringAWriteLeavesThePreviousFile) {
    {
        FBConfigFile c("@devicekvrn");
        ASSERT_TRUE(c.Set("Main", "ServerIPAddr", "10.0.0.1"));
        ASSERT_TRUE(c.Set("Main", "WorldScale", "1"));
    }
    std::string before = Slurp(dir.path() + "/cfg/@devicekvrn.txt");
    // Without this check a missing file would compare equal to itself below and the test would
    // prove nothing.
    ASSERT_FALSE(before.empty());
    // A child process dies in the middle of writing the new file.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set after the fork, so the fault exists only in the child's copy of the process and the
        // parent's later writes run normally.
        FBHostSetConfigWriteFault(5, &CrashNow);
        FBConfigFile c("@devicekvrn");
        c.Set("Main", "ServerIPAddr", "192.0.2.99-a-long-value-that-is-never-finished");
        // Reached only if the fault did not fire; status 0 then fails the check for 42. It also
        // keeps the child from returning into the test runner and running the remaining tests a
        // second time.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only for a process that exited by itself and was not ended by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42) << "the write was interrupted";
    EXPECT_EQ(Slurp(dir.path() + "/cfg/@devicekvrn.txt"), before);
    FBConfigFile after("@devicekvrn");
    EXPECT_STREQ(after.Get("Main", "ServerIPAddr"), "10.0.0.1");
    // The next write still works and replaces the file whole.
    EXPECT_TRUE(after.Set("Main", "ServerIPAddr", "10.0.0.2"));
    FBConfigFile last("@devicekvrn");
    EXPECT_STREQ(last.Get("Main", "ServerIPAddr"), "10.0.0.2");
    // Only the address was set again, so this value shows that a rewrite carries the untouched
    // keys over.
    EXPECT_STREQ(last.Get("Main", "WorldScale"), "1");
}

// Names of the temporary files left beside FILE in DIR.
std::vector<std::string> Temporaries(const std::string& dir, const std::string& file) {
    std::vector<std::string> names;
    // A folder that cannot be opened counts as having no temporaries and gives an empty list.
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            // With start position 0, rfind can match only at the beginning, which makes this a
            // prefix test.
            if (std::string(e->d_name).rfind(file + ".tmp.", 0) == 0) {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    return names;
}

// A leftover may be removed only if it belongs to this configuration file and its writer is gone.
// The test first lets real leftovers pile up, then plants three files that each miss one of these
// conditions.
TEST_F(ConfigTest, WritesKilledMidwayLeaveNoTemporaryFilesBehind) {
    const std::string cfg = dir.path() + "/cfg";
    {
        FBConfigFile c("@devicekvrn");
        ASSERT_TRUE(c.Set("Main", "ServerIPAddr", "10.0.0.1"));
    }
    // Writers that die between creating their temporary file and the rename.
    const int kKills = 5;
    for (int i = 0; i < kKills; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            FBHostSetConfigWriteFault(3, &CrashNow);
            FBConfigFile c("@devicekvrn");
            c.Set("Main", "WorldScale", "2");
            _exit(0);
        }
        int status = 0;
        // Waiting also reaps the child. Until then its process id would still exist, and the next
        // writer could not tell that the owner of the temporary file is gone.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_EQ(WEXITSTATUS(status), 42);
    }
    // Each write removes what the one killed before it left.
    ASSERT_EQ(Temporaries(cfg, "@devicekvrn.txt").size(), 1u);
    // A temporary file of a process that still runs is not touched: this one's parent.
    const std::string live = cfg + "/@devicekvrn.txt.tmp." + std::to_string(getppid()) + ".0";
    // The unnamed stream closes at the end of the statement, so the file is on disk before the
    // next write looks for leftovers.
    std::ofstream(live) << "x";
    // Other files that look alike but are not temporaries of this file stay too.
    std::ofstream(cfg + "/@devicekvrn.txt.tmp.notapid") << "x";
    // The process id is above what Linux hands out, so no such process runs; only the different
    // file name protects this one.
    std::ofstream(cfg + "/other.txt.tmp.999999999.0") << "x";

    FBConfigFile c("@devicekvrn");
    EXPECT_TRUE(c.Set("Main", "ServerIPAddr", "10.0.0.2"));
    std::vector<std::string> left = Temporaries(cfg, "@devicekvrn.txt");
    // readdir returns entries in no fixed order. After sorting, the name with the numeric id comes
    // before notapid, since digits sort before letters.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{"@devicekvrn.txt.tmp." + std::to_string(getppid()) + ".0",
                                        "@devicekvrn.txt.tmp.notapid"}));
    // Checked on its own because Temporaries lists only names that start with the given file.
    EXPECT_EQ(access((cfg + "/other.txt.tmp.999999999.0").c_str(), F_OK), 0);
    FBConfigFile after("@devicekvrn");
    EXPECT_STREQ(after.Get("Main", "ServerIPAddr"), "10.0.0.2");
}

TEST_F(ConfigTest, AFailedWriteIsReportedAndTheOldFileStays) {
    std::vector<std::string> reports;
    // The handler holds a reference to reports, so it is removed at the end of the test, before
    // the vector goes away.
    FBHostSetConfigErrorHandler([&](const std::string& line) { reports.push_back(line); });
    struct Case {
        const char* what;
        std::function<void(const std::string& cfgDir)> breakIt;
        const char* reason;
    } cases[] = {
        // The folder's place is taken by a file: it cannot be created.
        {"folder is a file", [](const std::string& d) { std::ofstream(d) << "x"; },
         "cannot use the folder"},
        // The file's place is taken by a folder: the rename cannot replace it.
        {"file is a folder",
         [](const std::string& d) {
             // The folder itself is usable here, so the write gets as far as the rename, which
             // cannot put a file in place of a directory.
             mkdir(d.c_str(), 0700);
             mkdir((d + "/@devicekvrn.txt").c_str(), 0700);
         },
         "cannot replace"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder of its own for each case (broken0, broken1) keeps one obstacle out of the next
        // case.
        const std::string cfg = dir.path() + "/broken" + std::to_string(n++);
        FBHostSetConfigDirectory(cfg);
        c.breakIt(cfg);
        // Emptied before the object is created, so opening it and the failed Set together may
        // report just one line.
        reports.clear();
        FBConfigFile f("@devicekvrn");
        EXPECT_FALSE(f.Set("Main", "ServerIPAddr", "10.0.0.3"));
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find("settings not saved to " + cfg + "/@devicekvrn.txt"),
                  std::string::npos)
            << reports[0];
        EXPECT_NE(reports[0].find(c.reason), std::string::npos) << reports[0];
        EXPECT_NE(reports[0].find("the file keeps its previous values"), std::string::npos);
        // A failed rename must take its temporary file away too. In the first case the folder
        // cannot be listed, so the list is empty in any event.
        EXPECT_TRUE(Temporaries(cfg, "@devicekvrn.txt").empty());
    }
    FBHostSetConfigErrorHandler(nullptr);
}

// A refused name makes the object inert, not fatal: Set returns false and Get returns null.
TEST_F(ConfigTest, NamesThatLeaveTheFolderAreRefused) {
    for (const char* name : {"../escape", "a/b", "..", ""}) {
        FBConfigFile c(name);
        EXPECT_FALSE(c.Set("Main", "k", "v")) << name;
        EXPECT_EQ(c.Get("Main", "k"), nullptr) << name;
    }
    // "../escape" resolved from the cfg folder would have created this file one level up.
    EXPECT_NE(access((dir.path() + "/escape.txt").c_str(), F_OK), 0);
}

TEST(ConfigFolder, FollowsTheEnvironment) {
    FBHostSetConfigDirectory("");
    const char* oldXdg = getenv("XDG_CONFIG_HOME");
    // Copied because the pointer from getenv may no longer be valid once setenv or unsetenv has
    // run.
    std::string saved = oldXdg ? oldXdg : "";
    setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
    EXPECT_EQ(FBHostConfigDirectory(), "/tmp/xdg-test/kvrn-host");
    unsetenv("XDG_CONFIG_HOME");
    const char* home = getenv("HOME");
    if (home != nullptr) {
        EXPECT_EQ(FBHostConfigDirectory(), std::string(home) + "/.config/kvrn-host");
    }
    // oldXdg now only tells whether the variable was set; if it was not, the unsetenv above has
    // already restored that state.
    if (oldXdg) {
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    }
    // A given directory is used as it stands, without the kvrn-host subfolder that the environment
    // paths get.
    FBHostSetConfigDirectory("/tmp/given");
    EXPECT_EQ(FBHostConfigDirectory(), "/tmp/given");
    FBHostSetConfigDirectory("");
}

}  // namespace
