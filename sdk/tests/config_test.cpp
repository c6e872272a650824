// Configuration files: values persist, writes are atomic, names cannot leave the folder.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "sdk/tests/sdk_test_util.h"
#include "testing/temp_dir.h"

using namespace HostSDK;

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override { FBHostSetConfigDirectory(dir.path() + "/cfg"); }
    void TearDown() override { FBHostSetConfigDirectory(""); }
    kvrntest::TempDir dir{"fbsdk-test"};
};

TEST_F(ConfigTest, ValuesPersistAcrossARestart) {
    {
        FBConfigFile c("@devicekvrn");
        EXPECT_EQ(c.Get("Main", "ServerIPAddr"), nullptr) << "absent is null";
        EXPECT_STREQ(c.Get("Main", "WorldScale", "1"), "1");
        EXPECT_TRUE(c.Set("Main", "ServerIPAddr", "127.0.0.1:4161"));
        EXPECT_TRUE(c.Set("Main", "WorldScale", "2.54"));
        EXPECT_TRUE(c.Set("Main", "Odd", "a=b\nc [d] \\ "));
        EXPECT_STREQ(c.Get("Main", "ServerIPAddr"), "127.0.0.1:4161");
    }
    FBConfigFile again("@devicekvrn");
    EXPECT_STREQ(again.Get("Main", "ServerIPAddr"), "127.0.0.1:4161");
    EXPECT_STREQ(again.Get("Main", "WorldScale"), "2.54");
    EXPECT_STREQ(again.Get("Main", "Odd"), "a=b\nc [d] \\ ");
    EXPECT_EQ(again.Get("Other", "ServerIPAddr"), nullptr);
    EXPECT_EQ(again.GetFilePath(), dir.path() + "/cfg/@devicekvrn.txt");
}

TEST_F(ConfigTest, TwoWritersKeepEachOthersValues) {
    FBConfigFile a("shared"), b("shared");
    EXPECT_TRUE(a.Set("Main", "A", "1"));
    EXPECT_TRUE(b.Set("Main", "B", "2"));
    FBConfigFile c("shared");
    EXPECT_STREQ(c.Get("Main", "A"), "1");
    EXPECT_STREQ(c.Get("Main", "B"), "2");
}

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
    ASSERT_FALSE(before.empty());
    // A child process dies in the middle of writing the new file.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FBHostSetConfigWriteFault(5, &CrashNow);
        FBConfigFile c("@devicekvrn");
        c.Set("Main", "ServerIPAddr", "192.0.2.99-a-long-value-that-is-never-finished");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42) << "the write was interrupted";
    EXPECT_EQ(Slurp(dir.path() + "/cfg/@devicekvrn.txt"), before);
    FBConfigFile after("@devicekvrn");
    EXPECT_STREQ(after.Get("Main", "ServerIPAddr"), "10.0.0.1");
    // The next write still works and replaces the file whole.
    EXPECT_TRUE(after.Set("Main", "ServerIPAddr", "10.0.0.2"));
    FBConfigFile last("@devicekvrn");
    EXPECT_STREQ(last.Get("Main", "ServerIPAddr"), "10.0.0.2");
    EXPECT_STREQ(last.Get("Main", "WorldScale"), "1");
}

TEST_F(ConfigTest, NamesThatLeaveTheFolderAreRefused) {
    for (const char* name : {"../escape", "a/b", "..", ""}) {
        FBConfigFile c(name);
        EXPECT_FALSE(c.Set("Main", "k", "v")) << name;
        EXPECT_EQ(c.Get("Main", "k"), nullptr) << name;
    }
    EXPECT_NE(access((dir.path() + "/escape.txt").c_str(), F_OK), 0);
}

TEST(ConfigFolder, FollowsTheEnvironment) {
    FBHostSetConfigDirectory("");
    const char* oldXdg = getenv("XDG_CONFIG_HOME");
    std::string saved = oldXdg ? oldXdg : "";
    setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
    EXPECT_EQ(FBHostConfigDirectory(), "/tmp/xdg-test/kvrn-host");
    unsetenv("XDG_CONFIG_HOME");
    const char* home = getenv("HOME");
    if (home != nullptr) {
        EXPECT_EQ(FBHostConfigDirectory(), std::string(home) + "/.config/kvrn-host");
    }
    if (oldXdg) {
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    }
    FBHostSetConfigDirectory("/tmp/given");
    EXPECT_EQ(FBHostConfigDirectory(), "/tmp/given");
    FBHostSetConfigDirectory("");
}

}  // namespace
